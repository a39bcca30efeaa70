// Requests that host users mail to the gateway itself: the first recipient
// a user at the gateway's own post office whose name is a request keyword.
// Help and assist get a reply with the help files, preferences go to the
// gateway program, and a level-1 administrator may stop the gateway.
#include "hostmsg/requests.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/datetext.h"
#include "engine/dbcs.h"
#include "engine/log.h"
#include "engine/main.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "hostmsg/addr.h"
#include "hostmsg/inaddr.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/recipients.h"
#include "hostmsg/requests_private.h"
#include "hostmsg/status.h"
#include "tolvane_strings.h"

namespace {

// Bytes of the first recipient's name that are compared.
constexpr size_t REQ_NAME_MAX = 127;
constexpr int HELP_ARGS_MAX = 31;
constexpr int OTHER_ARGS_MAX = 32;
// The status returned to the sender of a request.
constexpr uint32_t REQUEST_STATUS = 0x80;

enum class Request { None, Help, Assist, Prefs, Shutdown };

// Equal without regard to case in the native code page; in a double-byte
// language a double-byte character is compared as it is.
bool same_keyword(CxeCtx* ctx, const char* a, const char* b) {
  const int32_t lang = CxeLanguageNumber(ctx->state->languageCode);
  const int32_t type = CxeIsDbcsLanguage(lang) ? lang : 0;
  while (*a && *b) {
    const auto ca = static_cast<unsigned char>(*a);
    const auto cb = static_cast<unsigned char>(*b);
    if (type && CxeDbcsIsLead(ca, type) && a[1]) {
      if (ca != cb || a[1] != b[1]) return false;
      a += 2;
      b += 2;
      continue;
    }
    if (std::tolower(ca) != std::tolower(cb)) return false;
    ++a;
    ++b;
  }
  return *a == *b;
}

Request keyword_of(CxeCtx* ctx, const char* name) {
  const CxeStringTable* t = ctx->state->strings;
  static constexpr struct {
    uint32_t entry;
    Request request;
  } keywords[] = {
      {STR_REQ_HELP, Request::Help},         {STR_REQ_HELP_2, Request::Help}, {STR_REQ_ASSIST, Request::Assist},
      {STR_REQ_ASSIST_2, Request::Assist},   {STR_REQ_PREFS, Request::Prefs}, {STR_REQ_PREFS_2, Request::Prefs},
      {STR_REQ_SHUTDOWN, Request::Shutdown},
  };
  // The keyword is the name's first word; the rest are its arguments.
  std::string first(name, std::strcspn(name, " "));
  for (const auto& k : keywords) {
    const char* word = cxe_string(t, k.entry);
    if (*word && same_keyword(ctx, first.c_str(), word)) return k.request;
  }
  return Request::None;
}

// Host 16-bit text as native text (at most room - 1 bytes).
void native_of(const uint16_t* text, char* out, size_t room) {
  out[0] = 0;
  if (!text) return;
  uint16_t in = CX_LEN_TO_NUL;
  uint16_t produced = static_cast<uint16_t>(room);
  if (QmxltW6ToNative(text, &in, out, &produced) != 0) produced = 0;
  out[std::min<size_t>(produced, room - 1)] = 0;
}

// Splits at each blank; argv points into `words`.
struct Args {
  std::vector<std::string> words;
  std::vector<char*> argv;
  Args(const char* name, int max) {
    std::string w;
    for (const char* p = name;; ++p) {
      if (*p == ' ' || *p == 0) {
        if (static_cast<int>(words.size()) < max) words.push_back(w);
        w.clear();
        if (*p == 0) break;
      } else {
        w += *p;
      }
    }
    for (std::string& s : words) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
};

bool on_gateway(CxeCtx* ctx, const CxeAddr& a) {
  const CxeConfigState& cfg = ctx->state->config;
  if (a.postOffice && ws6_cmp_null_safe(a.postOffice, cfg.gatewayPo) != 0) return false;
  return !a.domain || ws6_cmp_null_safe(a.domain, cfg.gatewayDomain) == 0;
}

bool has_foreign_part(const CxeAddr& a) { return a.foreignParts && a.foreignParts[0]; }

// The message's class or fields make it no request.
bool never_a_request(CxeCtx* ctx) {
  const CxeCurrentMsg& m = ctx->msg;
  switch (m.msgClass) {
    case CXE_CLASS_STATUS:
    case CXE_CLASS_STATUS_OTHER:
    case CXE_CLASS_FLAGGED_DEST:
    case CXE_CLASS_ADMIN_OTHER:
    case CXE_CLASS_ADMIN:
      return true;
    default:
      break;
  }
  if (!m.message) return true;
  if (const QmfField* f = QmfLocateField(CXE_FLD_ITEM_TYPE, m.message); f && (f->value.u == 7 || f->value.u == 5))
    return true;
  if (const QmfField* f = QmfLocateField(CXE_FLD_76_CLASS, m.message)) {
    switch (f->value.u) {
      case 32:
      case 64:
      case 512:
      case 1024:
      case 2048:
      case 4096:
        return true;
      default:
        break;
    }
  }
  return false;
}

// A level-1 administrator, writing from inside the host: the sender agrees
// with the transport origin and the message came along no routing path, so
// mail the gateway brought in itself can never stop it.
bool may_shut_down(CxeCtx* ctx) {
  RequestSender holder;
  const CxeAddr& sender = holder.a;
  bool ok = holder.get(ctx) == 0 && requester_level(ctx, sender, true) == 1;
  const QmfField* env = ctx->msg.envelope;
  if (ok) {
    const QmfField* f104 = env ? QmfLocateField(CXE_FLD_104_FOREIGN, env) : nullptr;
    const QmfField* f107 = env ? QmfLocateField(CXE_FLD_107_DOMAIN, env) : nullptr;
    const QmfField* f110 = env ? QmfLocateField(CXE_FLD_110_PO, env) : nullptr;
    ok = !f104 && f107 && f110 &&
         ws6_cmp_null_safe(static_cast<const uint16_t*>(f107->value.p), sender.domain) == 0 &&
         ws6_cmp_null_safe(static_cast<const uint16_t*>(f110->value.p), sender.postOffice) == 0;
  }
  return ok;
}

}  // namespace

uint16_t requester_level(CxeCtx* ctx, const CxeAddr& sender, bool level1_only) {
  QmlstList* list = ctx->state->config.adminList;
  if (!list) return 0;
  uint16_t level = 0;
  for (void* p = QmlstFirst(list); p;) {
    const auto* item = static_cast<const CxeAdminItem*>(p);
    const bool match = ws6_cmp_null_safe(item->domain, sender.domain) == 0 &&
                       ws6_cmp_null_safe(item->po, sender.postOffice) == 0 &&
                       ws6_cmp_null_safe(item->user, sender.userId) == 0;
    if (match && item->level >= 1 && item->level <= 4 && (level == 0 || item->level < level) &&
        (!level1_only || item->level == 1))
      level = item->level;
    void* next = QmlstNext(list, p);
    QmlstRelease(list, p);
    if (level == 1) break;
    p = next;
  }
  return level;
}

QmRc CxeShutDownReqst(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  const QmfField* f34 = ctx->msg.message ? QmfLocateField(34, ctx->msg.message) : nullptr;
  const int64_t gmt_now = QmdateGetGMT(s->config.timeZone);
  if (ctx->msg.msgClass == CXE_CLASS_APPOINTMENT && f34 && f34->vkind == QMF_NUM &&
      int64_t(f34->value.u) > gmt_now) {
    char text[128];
    (void)CxeFormatDateSecs(cxe_string(s->strings, STR_REQ_SHUTDOWN_AT), f34->value.u, text, sizeof text, nullptr,
                            s->config.timeZone);
    (void)CxeLogMsg(ctx, 2, "%s0", text);
    s->tick.stopTime = CxClockNowUtc() + (int64_t(f34->value.u) - gmt_now);
  } else {
    s->tick.stopTime = CxClockNowUtc();
    (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_REQ_SHUTDOWN_NOW));
  }
  return 0;
}

QmRc CxeFindRequests(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  if (never_a_request(ctx)) return 0;
  CxeAddr first;
  CxeAddrInit(&first);
  struct Free {
    CxeAddr* a;
    ~Free() { CxeAddrFree(a); }
  } free_first{&first};
  if (CxeSelFirstDest(ctx, 255, 255, 4, nullptr, &first) != 0 || CxeGetFirstUser(&first) != 0) return 0;
  if (has_foreign_part(first) || !first.userId) return 0;
  char name[REQ_NAME_MAX + 1];
  native_of(first.userId, name, sizeof name);
  const Request request = keyword_of(ctx, name);
  if (request == Request::None || !on_gateway(ctx, first)) return 0;

  QmRc rc = 0;
  switch (request) {
    case Request::Help:
    case Request::Assist: {
      Args args(name, request == Request::Help ? HELP_ARGS_MAX : OTHER_ARGS_MAX);
      rc = CxeSendHelp(ctx, args.argc(), args.argv.data(), request == Request::Help ? 1 : 2);
      break;
    }
    case Request::Prefs: {
      Args args(name, OTHER_ARGS_MAX);
      RequestSender holder;
      const uint16_t level = holder.get(ctx) == 0 ? requester_level(ctx, holder.a, false) : 0;

      rc = s->desc.SetPrefs(ctx, args.argc(), args.argv.data(), level);
      break;
    }
    case Request::Shutdown:
      if (may_shut_down(ctx)) rc = CxeShutDownReqst(ctx);
      break;
    default:
      break;
  }
  (void)CxeRetUserStatus(ctx, first.destNumber, first.userNumber, REQUEST_STATUS, nullptr,
                         first.userExtra);  // the request is consumed whatever the status does
  // A reply that its slot would not give is still an answered request.
  if (rc == 0 || rc == CXE_OK_NO_FILES) return CX_OK_NO_FILES;
  return rc;
}
