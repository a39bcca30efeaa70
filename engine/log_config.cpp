// The configuration summary: what the gateway runs with, written to the
// log at start-up, after each roll-over and on the operator's key. The
// option text shown is the collected one, in which secrets are masked.
#include <cstdio>
#include <cstring>
#include <string>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/kcx.h"
#include "cxenv1a/qmdate.h"
#include "engine/console.h"
#include "engine/log.h"
#include "engine/options_private.h"
#include "engine/state.h"
#include "tolvane_strings.h"

namespace {

// Host texts are shown up to this many characters.
constexpr size_t SUMMARY_TEXT_MAX = 159;
// The option text: the first line holds 60 minus the label's length, every
// further line this many characters.
constexpr size_t OPTION_FIRST_LINE = 60;
constexpr size_t OPTION_NEXT_LINE = 53;

// Numeric fields of the gateway object; they come with the gateway
// configuration.
uint32_t log_gateway_field(CxeCtx* ctx, uint32_t field) {
  return cxe_config_summary_field(ctx, static_cast<uint16_t>(field));
}

struct Summary {
  CxeCtx* ctx;
  uint16_t level;
  const char* e(uint32_t n) const { return cxe_string(ctx->state->strings, n); }
  template <class... T>
  void line(uint32_t n, const T&... a) const {
    (void)CxeLogMsgNoLock(ctx, level, e(n), a...);  // a summary line that fails has nowhere else to go
  }
  const char* yes_no(bool v) const { return e(v ? STR_YES : STR_NO); }
  // Host 16-bit text to native, or the "missing" entry.
  const char* host(const uint16_t* text, char* buf, uint32_t missing) const {
    if (!text || !text[0]) return e(missing);
    uint16_t len = 0xFFFF;
    uint16_t room = static_cast<uint16_t>(SUMMARY_TEXT_MAX);
    if (QmxltW6ToNative(text, &len, buf, &room) != 0) return e(missing);
    buf[room < SUMMARY_TEXT_MAX ? room : SUMMARY_TEXT_MAX] = 0;
    return buf;
  }
  const char* path(const char* p) const { return p && *p ? p : e(STR_NO_PATH); }
};

void option_lines(const Summary& s) {
  const char* collected = s.ctx->state->options.optionText;
  if (!collected || !*collected) {
    s.line(STR_CONFIG_OPTIONS, s.e(STR_NO_TEXT));
    return;
  }
  // The collected text is masked once its switches were read; a summary
  // written earlier must not show a secret either.
  std::string masked(collected);
  (void)options_mask_secrets(masked.data());  // the count is of no use here
  const char* text = masked.c_str();
  size_t label = std::strlen(s.e(STR_CONFIG_OPTIONS));
  size_t first = label < OPTION_FIRST_LINE ? OPTION_FIRST_LINE - label : 1;
  size_t len = std::strlen(text);
  char piece[OPTION_FIRST_LINE + 1];
  size_t n = len < first ? len : first;
  std::memcpy(piece, text, n);
  piece[n] = 0;
  s.line(STR_CONFIG_OPTIONS, static_cast<const char*>(piece));
  for (size_t at = n; at < len; at += OPTION_NEXT_LINE) {
    size_t m = len - at < OPTION_NEXT_LINE ? len - at : OPTION_NEXT_LINE;
    std::memcpy(piece, text + at, m);
    piece[m] = 0;
    (void)CxeLogMsgNoLock(s.ctx, s.level, "    %s0", static_cast<const char*>(piece));  // as above
  }
}

// Seconds as "h:mm", the sign in front: a zone west of Greenwich or half an
// hour off must not read as "-5:-30" or lose its sign below one hour.
const char* zone_hours_minutes(int32_t seconds, char* text, size_t size) {
  const int64_t s = seconds;
  const int64_t a = s < 0 ? -s : s;
  std::snprintf(text, size, "%s%lld:%02lld", s < 0 ? "-" : "", static_cast<long long>(a / 3600),
                static_cast<long long>(a / 60 % 60));
  return text;
}

void zone_lines(const Summary& s) {
  CxeState* st = s.ctx->state;
  int32_t startDay = 0, startMonth = 0, endDay = 0, endMonth = 0, shift = 0, offset = 0, dst = 0;
  if (QmdateReadTZOld(static_cast<QmdateZone>(st->config.timeZone), &startDay, &startMonth, &endDay, &endMonth,
                      &shift, &offset, &dst) != 0)
    return;
  char text[16];
  s.line(STR_CONFIG_ZONE_OFFSET, zone_hours_minutes(offset, text, sizeof text));
  s.line(STR_CONFIG_ZONE_KIND, s.e(dst == 0 ? STR_ZONE_STANDARD : STR_ZONE_DAYLIGHT));
  s.line(STR_CONFIG_ZONE_DST_OFFSET, zone_hours_minutes(shift, text, sizeof text));
  s.line(STR_CONFIG_ZONE_DST_START, startMonth + 1, startDay);
  s.line(STR_CONFIG_ZONE_DST_END, endMonth + 1, endDay);
}

void write_summary(CxeCtx* ctx, uint16_t level) {
  CxeState* st = ctx->state;
  const CxeConfigState& c = st->config;
  Summary s{ctx, level};
  char a[SUMMARY_TEXT_MAX + 1], b[SUMMARY_TEXT_MAX + 1];
  s.line(STR_CONFIG_HEAD);
  s.line(STR_CONFIG_PLATFORM, "NT");
  // Either part may be missing; the line keeps its "." between them.
  s.line(STR_CONFIG_GATEWAY, c.gatewayDomain ? s.host(c.gatewayDomain, a, STR_NO_TEXT) : "",
         c.gatewayPo ? s.host(c.gatewayPo, b, STR_NO_TEXT) : "");
  s.line(STR_CONFIG_FOREIGN_NAMES, s.host(static_cast<const uint16_t*>(c.foreignNames), a, STR_NO_TEXT));
  s.line(STR_CONFIG_DESCRIPTION, s.host(c.gatewayDescription, a, STR_NO_TEXT));
  s.line(STR_CONFIG_ADDRESS, s.host(c.gatewayAddress, a, STR_NO_TEXT));
  s.line(STR_CONFIG_HOME_DIR, s.path(st->paths.homeDir));
  s.line(STR_CONFIG_WORK_DIR, s.path(st->paths.workDir));
  s.line(STR_CONFIG_LOG_FILE, s.path(st->log.logPath));
  s.line(STR_CONFIG_GATEWAY_ID, s.host(c.gatewayId, a, STR_NO_PATH));
  uint32_t flags = log_gateway_field(ctx, 50150);
  s.line(STR_CONFIG_BIT0, s.yes_no(flags & 1));
  s.line(STR_CONFIG_BIT1, s.yes_no(flags & 2));
  s.line(STR_CONFIG_ACCOUNTING, s.yes_no(c.accountingOn == 1));
  if (st->desc.useAccessFile) s.line(STR_CONFIG_ACCESS_FILE, s.yes_no(st->access.accessOn == 1));
  s.line(STR_CONFIG_FIELD_50160, s.yes_no(log_gateway_field(ctx, 50160) == 1));
  static constexpr uint32_t STATUS_TEXT[] = {STR_STATUS_LEVEL_0, STR_STATUS_LEVEL_1, STR_STATUS_LEVEL_2,
                                             STR_STATUS_LEVEL_3, STR_STATUS_LEVEL_4};
  s.line(STR_CONFIG_STATUS_LEVEL, s.e(c.statusLevel <= 4 ? STATUS_TEXT[c.statusLevel] : STR_STATUS_LEVEL_OTHER));
  static constexpr uint32_t LEVEL_TEXT[] = {STR_LEVEL_NAME_0, STR_LEVEL_NAME_1, STR_LEVEL_NAME_2, STR_LEVEL_NAME_2,
                                            STR_LEVEL_NAME_4};
  // Levels above 4 are shown as the highest there is.
  uint16_t fl = st->log.fileLogLevel;
  s.line(STR_CONFIG_LOG_LEVEL, s.e(LEVEL_TEXT[fl <= 4 ? fl : 4]));
  s.line(STR_CONFIG_LOG_DAYS, st->log.logDays);
  if (st->log.logMax == -1)
    s.line(STR_CONFIG_LOG_NO_MAX);
  else
    s.line(STR_CONFIG_LOG_MAX, st->log.logMax);
  s.line(STR_CONFIG_RESTART, s.yes_no(c.restartWanted == 1));
  if (c.restartWanted == 1) {
    s.line(STR_CONFIG_RETRY_LIMIT, c.retryLimit);
    s.line(STR_CONFIG_RETRY_INTERVAL, c.retryInterval);
    s.line(STR_CONFIG_FIELD_50051, log_gateway_field(ctx, 50051));
    const auto* cmd = static_cast<const uint16_t*>(c.field50063);
    s.line(STR_CONFIG_FIELD_50063, s.host(cmd, a, STR_NO_TEXT));
  }
  s.line(STR_CONFIG_CORRELATION, s.yes_no(c.correlationOn == 1));
  if (c.correlationOn == 1) {
    s.line(STR_CONFIG_CORR_DAYS, c.correlationDays);
    s.line(STR_CONFIG_CORR_DIR, s.path(st->paths.correlationDir));
  }
  s.line(STR_CONFIG_OUT_POLL, log_gateway_field(ctx, 50043) / 60);
  s.line(STR_CONFIG_IN_POLL, log_gateway_field(ctx, 50050) / 60);
  s.line(STR_CONFIG_IDLE, c.idleInterval);
  s.line(STR_CONFIG_STATS_WINDOW, st->stats.statsWindowSpan / 60);
  s.line(STR_CONFIG_TIME_ZONE, c.timeZoneName && *c.timeZoneName ? c.timeZoneName : s.e(STR_NO_TEXT));
  zone_lines(s);
  const char* pid = st->options.processId;
  if (st->desc.useProcessId && pid[0]) s.line(STR_CONFIG_PROCESS_ID, pid);
  s.line(st->snmpOn ? STR_CONFIG_SNMP_ON : STR_CONFIG_SNMP_OFF, pid);
  if (st->desc.LogConfig) st->desc.LogConfig(ctx, level);
  option_lines(s);
}

}  // namespace

void CxeLogConfig(CxeCtx* ctx, uint16_t level) {
  uint32_t& allowed = ctx->state->log.logRollAllowed;
  uint32_t saved = allowed;
  allowed = 0;  // the summary's own lines must not start a roll-over
  write_summary(ctx, level);
  allowed = saved;
}

void CxeLogConfigLocked(CxeCtx* ctx, uint16_t level) {
  auto sem = static_cast<KcxMSem>(ctx->state->log.logSem);
  if (sem) KcxMSemWait(sem, -1);
  cxe_con_queue_begin();
  CxeLogConfig(ctx, level);
  cxe_con_queue_end();
  if (sem) KcxMSemSignal(sem);
  cxe_con_queue_write();  // the summary's plain lines, after the semaphore
}
