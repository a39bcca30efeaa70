// A session's login into the host message store as the host user, the
// password check, the logout and the store engine's wait routine.
#include <cstring>
#include <string>

#include "access/accessdb.h"
#include "access/polink.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "engine/log.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "inetconv/agent.h"
#include "services/mailbox/mailbox.h"
#include "tolvane_strings.h"

namespace {

// Logs a mailbox session into the host message store and keeps what it opened in the agent
// thread's mailbox record. HostMailLogin checks the names and leaves the work to login, which
// finds the post office link, starts the store engine, builds the login record and stores the
// session there. HostMailCheckPassword needs that session, and HostMailLogout ends it and clears
// the record. While the engine waits it calls HostMailWait, which finds its context through the
// wait block made at login.
constexpr uint16_t F_DOMAIN = 52, F_PO = 71, F_USER = 128, F_PATH = 42136, F_LOGIN_KIND = 42000;
constexpr uint16_t F_AGENT_ADDR = 412, F_AGENT_PORT = 413;
constexpr uint32_t LOGIN_KIND = 103;
constexpr unsigned ENGINE_A = 30, ENGINE_B = 60;
constexpr unsigned MODE_CLIENT_SERVER = 65, MODE_DIRECT = 1;
constexpr uint16_t STATE_MOVED = 4;

const char* text(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

size_t units(const uint16_t* w) {
  size_t n = 0;
  while (w[n]) ++n;
  return n;
}

// The length is in bytes and includes the ending zero unit: a name of 3 units gives (3 + 1) * 2 =
// 8.
QmRc add_host16(QmfField** rec, uint16_t id, const uint16_t* w) {
  return QmfAddFieldCopy(rec, id, static_cast<uint16_t>((units(w) + 1) * 2), 1, 0, w);
}

QmRc add_native(QmfField** rec, uint16_t id, const char* s) {
  return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(std::strlen(s) + 1), 7, 0, s);
}

// The login record: the three names, the store's network path when the link
// has one, and the agent address the link or the "ipa" and "ipp" options give.
QmRc login_record(CxeCtx* ctx, const uint16_t* domain, const uint16_t* po, const uint16_t* user,
                  const PostOfficeLink& link, QmfField** rec) {
  QmRc rc = add_host16(rec, F_DOMAIN, domain);
  if (!rc) rc = add_host16(rec, F_PO, po);
  if (!rc) rc = add_host16(rec, F_USER, user);
  if (!rc && link.net_path && *link.net_path) rc = add_native(rec, F_PATH, link.net_path);
  if (!rc) rc = QmfAddFieldNum(rec, F_LOGIN_KIND, 1, 0, LOGIN_KIND, 4);
  // Without link.address the record carries no agent fields, whatever the options say.
  if (rc || !link.address) return rc;
  // The link's own agent address wins over the options. Its port goes in as it is, while the port
  // from the options is added only when it is not zero.
  if (link.agent_address && *link.agent_address) {
    rc = add_native(rec, F_AGENT_ADDR, link.agent_address);
    if (!rc) rc = QmfAddFieldNum(rec, F_AGENT_PORT, 1, 0, link.agent_port, 2);
    return rc;
  }
  const AgentRecord* a = agent_record(ctx);
  if (a->agentAddress && *a->agentAddress) {
    rc = add_native(rec, F_AGENT_ADDR, a->agentAddress);
    if (!rc && a->agentPort) rc = QmfAddFieldNum(rec, F_AGENT_PORT, 1, 0, a->agentPort, 2);
  }
  return rc;
}

// Entry 601 with the mailbox's new address and port, when the redirect names one.
void log_moved(CxeCtx* ctx, const QmeLoginSession* ls) {
  const QmfField* to = QmfLocateField(F_AGENT_ADDR, ls->redirect);
  // A numeric field has no text to point to, so the kind is checked before the pointer is read.
  if (!to || to->vkind == QMF_NUM || !to->value.p) return;
  const QmfField* port = QmfLocateField(F_AGENT_PORT, ls->redirect);
  // The field's length bounds the scan, so the address needs no ending zero.
  std::string address = CxHost8ToUtf8(static_cast<const unsigned char*>(to->value.p),
                                      strnlen(static_cast<const char*>(to->value.p), to->length));
  (void)CxeLogMsg(ctx, 3, text(ctx, STR_MAILBOX_MOVED), address.c_str(),
                  port && port->vkind == QMF_NUM ? port->value.u : 0U);
}

// Fills *link and *rec, which the caller releases on success and failure alike, so each step may
// simply return its error. The wait block and the engine stay in the mailbox record after a
// failure, and a further attempt on the same thread uses them again.
QmRc login(CxeCtx* ctx, const uint16_t* domain, const uint16_t* po, const uint16_t* user, PostOfficeLink* link,
           QmfField** rec) {
  AgentMailboxSession& m = agent_thread(ctx)->mailbox;
  if (!ctx->addressBook)
    if (QmRc rc = CxeOpenAddressBook(ctx)) return rc;
  if (QmRc rc = CxacGetPostOfficeLink(static_cast<QmdsAB>(ctx->addressBook), agent_record(ctx)->accessDb, domain,
                                      po, link))
    return rc;
  if (!m.waitBlock) {
    // The block holds a copy of the context pointer, not of the context, which is why HostMailWait
    // dereferences once more to reach it.
    CxeCtx* self = ctx;
    QmHandle handle = nullptr;
    if (QmRc rc = CxeMemCopyAlloc(&m.waitBlock, &handle, &self, sizeof self)) return rc;
  }
  if (!m.store) {
    QmeEngine* engine = nullptr;
    if (QmRc rc = QmeInit(&engine, HostMailWait, m.waitBlock, ENGINE_A, ENGINE_B))
      (void)CxeLogMsg(ctx, 3, text(ctx, STR_MAILBOX_ENGINE_FAILED), rc);  // the login fails on its own
    m.store = engine;
  }
  // One byte of the room is held back for the zero set below. A name that cannot be converted is
  // left empty and does not stop the login.
  uint16_t len = 0xFFFF, room = sizeof m.userName - 1;
  if (QmxltW6ToNative(user, &len, m.userName, &room) != 0) m.userName[0] = '\0';
  m.userName[sizeof m.userName - 1] = '\0';
  if (link->net_path && *link->net_path) {
    const CxeOptionsState& o = ctx->state->options;
    (void)QmioNetCreateConnection(link->net_path, o.netUser, o.netPassword);  // the login tells
  }
  if (QmRc rc = login_record(ctx, domain, po, user, *link, rec)) return rc;
  QmeLoginSession* ls = nullptr;
  if (QmRc rc =
          QmeLogin(static_cast<QmeEngine*>(m.store), *rec, &ls, 0, link->login ? MODE_CLIENT_SERVER : MODE_DIRECT))
    return rc;
  // Both fields name the same session: the password check reads m.session, and the logout ends the
  // one in m.login.
  m.login = m.session = ls;
  // A state other than 0 is only logged; the session stays in place and the login still returns 0.
  if (ls->state == STATE_MOVED)
    log_moved(ctx, ls);
  else if (ls->state != 0)
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_MAILBOX_LOGIN_STATE), static_cast<uint32_t>(ls->state));
  return 0;
}

}  // namespace

// A missing or empty name is refused before anything is opened, and this refusal is not logged,
// unlike a failure inside login.
QmRc HostMailLogin(CxeCtx* ctx, const uint16_t* domain, const uint16_t* post_office, const uint16_t* user) {
  if (!domain || !post_office || !user || !*domain || !*post_office || !*user) return CXE_PARM_ERROR;
  PostOfficeLink link{};
  QmfField* rec = nullptr;
  // Link and record start out empty and are released after the call whichever step failed.
  const QmRc rc = login(ctx, domain, post_office, user, &link, &rec);
  (void)CxacFreePostOfficeLink(&link);
  QmfFreeField(rec);
  if (rc) (void)CxeLogMsg(ctx, 3, text(ctx, STR_MAILBOX_LOGIN_FAILED), rc);
  return rc;
}

// Needs a session from HostMailLogin; without one, or without a password, the answer is an error.
QmRc HostMailCheckPassword(CxeCtx* ctx, const char* password) {
  auto* ls = static_cast<QmeLoginSession*>(agent_thread(ctx)->mailbox.session);
  if (!ls || !password) return CX_GENERAL_ERROR;
  const QmeConjureArgs args{ls, password, 0};
  // Starts as a refusal, so a call that succeeds but leaves the result untouched does not accept
  // the password.
  uint32_t result = 1;
  // Only a call that succeeds and says yes accepts: a failing call refuses.
  if (QmRc rc = QmeConjureFun(2, &args, &result)) return rc;
  return result == 0 ? QmRc{0} : QmRc{CX_GENERAL_ERROR};
}

// Also suits a login that failed halfway, since each part is released only if it was made. The
// order matters: the session ends before its engine, and the wait block goes last because the
// engine was given it for its wait calls. The cleared fields make a second call do nothing.
void HostMailLogout(CxeCtx* ctx) {
  AgentMailboxSession& m = agent_thread(ctx)->mailbox;
  if (m.login) {
    auto* ls = static_cast<QmeLoginSession*>(m.login);
    (void)QmeLogout(&ls);  // a live login always ends
  }
  if (m.store) (void)QmeExit(static_cast<QmeEngine*>(m.store));  // only frees
  if (m.waitBlock) {
    QmHandle h = m.waitBlock;
    _QmmemFree(&h);
  }
  m.login = m.session = m.store = m.waitBlock = nullptr;
  m.userName[0] = '\0';
}

// Returns an error, for read and write waits only, once CxePulse answers false; other kinds of
// wait go on without asking it.
QmRc HostMailWait(void* context, unsigned kind, void*) {
  if (!context || (kind != QME_WAIT_READ && kind != QME_WAIT_WRITE)) return 0;
  CxeCtx* ctx = *static_cast<CxeCtx**>(context);
  return ctx && !CxePulse(ctx) ? QmRc{CX_GENERAL_ERROR} : QmRc{0};
}
