// The POP3 service: its state, start, shutdown and status values.
#include "engine/log.h"
#include "engine/options.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "services/pop3/pop3.h"
#include "services/tcp/tcp_service.h"
#include "tolvane_strings.h"

// The static is built once, on the first call, and the language makes that step thread-safe. Each
// session gets the same object, so the fields changed while sessions run are atomic.
Pop3State& pop3_state() {
  static Pop3State state{POP3_DEFAULT_SESSIONS, {0}, {0}, {0}, {}};
  return state;
}

// The session limit must be settled before the start call, which receives it by value. The
// listener gets the addresses of active and running, the two counts ShutdownPop3 waits on.
QmRc InitPop3(CxeCtx* ctx) {
  char* options = ctx->state->options.optionText;
  if (!options) return 1;
  Pop3State& s = pop3_state();
  uint16_t pt = 0;
  const CxeSwitch table[] = {{"PT", &pt, CXE_SWITCH_NUMBER}, {"", nullptr, 0}};
  (void)CxeParseSwitches(table, options);  // the count is not needed
  // Zero means the switch was absent or given as 0; the default of 10 then stays.
  if (pt) s.maxSessions = pt;
  return TcpServiceStart(ctx, "pop3", POP3_DEFAULT_PORT, POP3_IDLE_SECONDS, POP3_ACCEPT_VALUE, s.maxSessions,
                         Pop3Session, STR_POP3_LISTENING, STR_POP3_CONNECT, STR_POP3_DISCONNECT, &s.active,
                         &s.running, 0);
}

// Only waits and asks nobody to stop. Both counts begin at 0, so it returns at once when no
// listener was started.
void ShutdownPop3(CxeCtx*) {
  Pop3State& s = pop3_state();
  while (s.active.load() != 0 || s.running.load() != 0) CxeSleep(1000);
}

// Each value is loaded by itself, so two calls may see different moments. An unknown letter leaves
// *value_r untouched.
int Pop3GetStat(char letter, int32_t* value_r) {
  const Pop3State& s = pop3_state();
  const MailServiceCounters& c = s.counters;
  const auto v = [](const std::atomic<uint32_t>& a) { return static_cast<int32_t>(a.load()); };
  switch (letter) {
    case 'A':
      *value_r = s.maxSessions - s.active.load();
      return 0;
    case 'B':
      *value_r = s.active.load();
      return 0;
    case 'C':
      *value_r = v(s.connections);
      return 0;
    case 'D':
      *value_r = v(c.retrieved);
      return 0;
    case 'E':
      *value_r = v(c.loginFailures);
      return 0;
    case 'F':
      *value_r = v(c.readFailures);
      return 0;
    case 'G':
      *value_r = v(c.conversionFailures);
      return 0;
    case 'H':
      *value_r = v(c.rejectedUsers);
      return 0;
    case 'I':
      *value_r = v(c.badPasswords);
      return 0;
    case 'J':
      *value_r = v(c.accessRefusals);
      return 0;
    case 'K':
      *value_r = v(c.readErrors);
      return 0;
    case 'L':
      *value_r = v(c.writeErrors);
      return 0;
    default:
      return -1;
  }
}
