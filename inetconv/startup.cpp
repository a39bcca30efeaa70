// CxEveryInit and CxEveryTerm, the set-file items and the postmaster address.
#include "inetconv/startup.h"

#include <cstring>
#include <string>

#include "access/accessdb.h"
#include "cxenv1a/qmdst.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/addrfind.h"
#include "hostmsg/links.h"
#include "inetconv/addrform.h"
#include "inetconv/agent.h"
#include "inetconv/cfgfile.h"
#include "inetconv/inqueue.h"
#include "inetconv/mimetype.h"
#include "inetconv/route.h"
#include "inetconv/sendfile.h"
#include "ldap/ldap.h"
#include "services/imap4/imap4.h"
#include "services/mailbox/mailbox.h"
#include "services/pop3/pop3.h"
#include "services/smtp/smtp.h"
#include "tolvane_strings.h"

namespace {

constexpr const char* TAG = "SmtpG";
constexpr uint16_t ADMIN_POSTMASTER_LEVEL = 3;

const char* text(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

bool is_directory(const char* path) {
  QmioFind find{};
  const QmRc rc = QmioFileFindFirst(path, QMIO_FIND_WITH_DIRS, &find);
  (void)QmioFileFindClose(&find);  // safe after any start
  return rc == 0 || rc == 0x820C;
}

// The home: dhome or dcx made full, else the gateway directory; without
// one trailing separator.
QmRc set_home(CxeCtx* ctx, AgentRecord* a, const char* value) {
  if (!a->homeDirectory) a->homeDirectory = static_cast<char*>(_QmmmAllocLocked(AGENT_HOME_ROOM));
  if (!a->homeDirectory) return QM_NO_MEMORY;
  QmRc rc = 0;
  if (!*value) {
    rc = CxeGetHomeDir(ctx, a->homeDirectory);
  } else if (value[0] != '/' && ctx->state->startup.startDir[0]) {
    // Relative to where the operator started the gateway, not to the
    // gateway directory the engine has made current since.
    std::string full = std::string(ctx->state->startup.startDir) + "/" + value;
    rc = full.size() < AGENT_HOME_ROOM ? CxeBuildPath(full.c_str(), a->homeDirectory)
                                       : static_cast<QmRc>(QM_BAD_PATH);
  } else {
    rc = CxeBuildPath(value, a->homeDirectory);
  }
  if (rc) return *value ? rc : static_cast<QmRc>(QM_NO_MEMORY);
  const size_t n = std::strlen(a->homeDirectory);
  if (n > 1 && (a->homeDirectory[n - 1] == '/' || a->homeDirectory[n - 1] == '\\')) a->homeDirectory[n - 1] = 0;
  return 0;
}

QmRc spool_failed(CxeCtx* ctx, AgentRecord* a, const char* path) {
  (void)CxeLogMsg(ctx, 3, text(ctx, STR_SPOOL_TREE_FAILED), path);
  _QmmmFree(a->homeDirectory);
  a->homeDirectory = nullptr;
  return CX_GENERAL_ERROR;
}

// "send", "receive", "result", "defer" and "work" below it, unless that last
// one is there already. The home itself is the operator's and must exist.
QmRc make_spool_tree(CxeCtx* ctx, AgentRecord* a, char* work_r) {
  const char* home = a->homeDirectory;
  if (QmioPathModify(work_r, home, "defer", "work")) return spool_failed(ctx, a, home);
  if (is_directory(work_r)) return 0;
  if (!is_directory(home)) return spool_failed(ctx, a, home);
  char path[CXE_PATH_MAX];
  for (const char* sub : {"result", "send", "receive", "defer"}) {
    if (QmioPathModify(path, home, nullptr, sub)) return spool_failed(ctx, a, home);
    (void)QmioDirCreate(path);  // only the last level decides
  }
  if (QmioDirCreate(work_r) != 0 || !is_directory(work_r)) return spool_failed(ctx, a, work_r);
  return 0;
}

void open_deferred_store(CxeCtx* ctx, AgentRecord* a, const char* work) {
  if (QmRc rc = QmdstDfrOpen(&a->deferredStore, work, 0)) {
    a->deferredStore = nullptr;
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_DEFER_STORE_FAILED), work, rc);
  }
}

void load_mime_types(CxeCtx* ctx, AgentRecord* a, const char* gateway_dir) {
  char path[CXE_PATH_MAX];
  if (cfg_path(gateway_dir, MIME_TYPE_FILE, path) || QmioExist(path) == QM_NOT_FOUND) {
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_MIMETYPE_MISSING));
    return;
  }
  (void)MimeTypeMapLoad(ctx, &a->mimeTypeMap, gateway_dir);  // any other result is the loader's to report
  for (uint32_t i = 0; i < a->mimeTypeMap.badLineCount; ++i)
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_MIMETYPE_BAD_LINE), a->mimeTypeMap.badLines[i]);
}

QmRc open_access_db(CxeCtx* ctx, AgentRecord* a, const char* gateway_dir) {
  CxeState* s = ctx->state;
  QmRc rc = ctx->dbSession ? 0 : CxeGetDbSession(ctx);
  if (!rc && !ctx->addressBook) rc = CxeOpenAddressBook(ctx);
  if (!rc)
    rc = CxacDbOpen(static_cast<TmbSession*>(ctx->dbSession), static_cast<QmdsAB>(ctx->addressBook), nullptr,
                    s->config.gatewayDomain, s->config.gatewayPo, gateway_dir, &a->accessDb);
  if (rc == QM_NOT_YET) {
    // This build has no database yet: the gateway runs on without it.
    a->accessDb = nullptr;
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_ACCESS_DB_NOT_BUILT));
    return 0;
  }
  if (rc) {
    a->accessDb = nullptr;
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_ACCESS_DB_FAILED), rc);
  }
  return rc;
}

void start_service(CxeCtx* ctx, uint16_t on, QmRc (*start)(CxeCtx*), const char* name) {
  if (!on) return;
  if (QmRc rc = start(ctx)) (void)CxeLogMsg(ctx, 3, text(ctx, STR_SERVICE_NOT_STARTED), name, rc);
}

void free_list(uint16_t** list) {
  for (uint32_t i = 0; i < AGENT_MIME_LIST; ++i) {
    _QmmmFree(list[i]);
    list[i] = nullptr;
  }
}

QmRc every_init(CxeCtx* ctx, AgentRecord* a) {
  CxeState* s = ctx->state;
  AgentOptionTexts t;
  if (!a->homeDirectory) a->homeDirectory = static_cast<char*>(_QmmmAllocLocked(AGENT_HOME_ROOM));
  if (!a->homeDirectory) return QM_NO_MEMORY;
  if (QmRc rc = agent_parse_options(ctx, a, s->options.optionText, &t)) return rc;
  if (QmRc rc = set_home(ctx, a, t.home)) {
    if (*t.home) return spool_failed(ctx, a, t.home);
    return rc;
  }
  char work[CXE_PATH_MAX];
  if (QmRc rc = make_spool_tree(ctx, a, work)) return rc;
  (void)SendFileSweep(ctx);  // a crash's half-written files
  open_deferred_store(ctx, a, work);
  inbound_queue_start(ctx);  // the program runs on without it (logged)
  char gateway_dir[CXE_PATH_MAX];
  if (CxeGetHomeDir(ctx, gateway_dir)) return QM_NO_MEMORY;
  if (QmRc rc = agent_read_foreign_names(ctx, gateway_dir)) return rc;
  a->internetDomainLength = static_cast<uint16_t>(std::strlen(a->internetDomain));
  if (QmRc rc = PostmasterAddress(ctx)) return rc;
  load_mime_types(ctx, a, gateway_dir);
  (void)agent_read_preamble(ctx, gateway_dir);  // no preamble is no error
  (void)ReadRouteTable(ctx, gateway_dir);       // no route table is no error
  if (QmRc rc = open_access_db(ctx, a, gateway_dir)) return rc;
  (void)InitNetLogin(ctx);  // the mailbox services report their own trouble
  start_service(ctx, a->smtpOn, InitSmtpDaemon, "SMTP");
  start_service(ctx, a->pop3On, InitPop3, "POP3");
  start_service(ctx, a->imap4On, InitImap4, "IMAP4");
  start_service(ctx, a->ldapOn, InitLdap, "LDAP");
  s->foreignLinkUp = 1;
  (void)CxeLogMsg(ctx, 2, text(ctx, STR_INTERNET_SIDE_READY), a->internetDomain, a->postmaster, a->homeDirectory);
  return 0;
}

}  // namespace

QmRc CxEveryInit(CxeCtx* ctx) {
  CxeTraceEnter(ctx, TAG, "CxEveryInit");
  AgentRecord* a = agent_record(ctx);
  QmRc rc = every_init(ctx, a);
  if (rc) (void)CxEveryTerm(ctx);  // always 0
  CxeTraceExit(ctx, TAG, "CxEveryInit", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}

QmRc CxEveryTerm(CxeCtx* ctx) {
  CxeTraceEnter(ctx, TAG, "CxEveryTerm");
  AgentRecord* a = agent_record(ctx);
  // The services go first: their threads may still use the database.
  if (a->ldapOn) ShutdownLdap(ctx);
  if (a->imap4On) ShutdownImap4(ctx);
  if (a->pop3On) ShutdownPop3(ctx);
  if (a->smtpOn) ShutdownSmtpDaemon(ctx);
  if (a->accessDb) (void)CxacDbClose(&a->accessDb);  // nothing is lost by a failed close
  a->accessDb = nullptr;
  ShutdownNetLogin(ctx);
  RouteFree(&a->routeTable);
  _QmmmFree(a->preamble);
  a->preamble = nullptr;
  _QmmmFree(a->agentAddress);
  a->agentAddress = nullptr;
  MimeTypeMapFree(&a->mimeTypeMap);
  _QmmmFree(a->foreignNames);
  a->foreignNames = nullptr;
  QmdstDfrClose(a->deferredStore);
  a->deferredStore = nullptr;
  inbound_queue_end(ctx);
  free_list(a->mimeDomains);
  free_list(a->mimePostOffices);
  free_list(a->plainDomains);
  free_list(a->plainPostOffices);
  CxeTraceExit(ctx, TAG, "CxEveryTerm", cxe_trc(CXE_TRC_RESULT, QmRc{0}));
  return 0;
}

QmRc PostEveryTerm(CxeCtx* ctx) {
  AgentRecord* a = agent_record(ctx);
  _QmmmFree(a->homeDirectory);
  a->homeDirectory = nullptr;
  return 0;
}

void StatsLoad(void* block, uint16_t tag, uint16_t length, const void* value) {
  auto* st = static_cast<AgentStats*>(block);
  if (!st || length != 4) return;
  const uint32_t v = get32(static_cast<const unsigned char*>(value));
  switch (tag) {
    case AGENT_SET_SEND:
      st->sendThreshold = v;
      break;
    case AGENT_SET_RECEIVE:
      st->receiveThreshold = v;
      break;
    case AGENT_SET_DEFER:
      st->deferThreshold = v;
      break;
    default:
      break;
  }
}

void StatsSave(void* block, unsigned char* at, uint16_t* room) {
  auto* st = static_cast<AgentStats*>(block);
  if (!room) return;
  if (!st || *room < AGENT_SET_BYTES) {
    *room = 0;
    return;
  }
  const uint32_t values[] = {st->sendThreshold, st->receiveThreshold, st->deferThreshold};
  for (uint16_t i = 0; i < 3; ++i) {
    put16(at + 8 * i, static_cast<uint16_t>(AGENT_SET_SEND + i));
    put16(at + 8 * i + 2, 4);
    put32(at + 8 * i + 4, values[i]);
  }
  *room = AGENT_SET_BYTES;
}

namespace {

// The administrator looked up in the directory with the gateway's aliases;
// *own_r when it has a user or post-office alias of this gateway and its
// domain is linked through it or its domain and post office are the
// gateway's own. 0 or 0x8101 (a failed look-up is no alias).
QmRc admin_address(CxeCtx* ctx, const CxeAdminItem& item, CxeAddr* addr, bool* own_r) {
  *own_r = false;
  const CxeConfigState& c = ctx->state->config;
  auto copy = [](const uint16_t* text, uint16_t** field) {
    if (!text) return true;
    *field = static_cast<uint16_t*>(_QmmmAlloc((ws6_len(text) + 1) * sizeof(uint16_t)));
    if (*field) ws6_copy(*field, text);
    return *field != nullptr;
  };
  if (!copy(item.domain, &addr->domain) || !copy(item.po, &addr->postOffice) || !copy(item.user, &addr->userId))
    return QM_NO_MEMORY;
  QmRc status = CXE_NOT_FOUND;
  if (CxeAddrFind(ctx, CXE_FIND_DOMAIN | CXE_FIND_PO | CXE_FIND_USER, CXE_ATTR_PO_ALIAS | CXE_ATTR_USER_ALIAS,
                  CXE_PICK_LOCAL, nullptr, c.gatewayAddress, addr, &status) != 0)
    return 0;
  if (!addr->userForeignName && !addr->poForeignName) return 0;
  *own_r = (addr->domain && CxeGetDomainLink(ctx, addr->domain, nullptr) == 0) ||
           (ws6_cmp_null_safe(addr->domain, c.gatewayDomain) == 0 &&
            ws6_cmp_null_safe(addr->postOffice, c.gatewayPo) == 0);
  return 0;
}

}  // namespace

QmRc PostmasterAddress(CxeCtx* ctx) {
  AgentRecord* a = agent_record(ctx);
  a->postmaster[0] = 0;
  const CxeAdminItem* found = agent_first_admin(ctx, ADMIN_POSTMASTER_LEVEL);
  if (!found) {
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_NO_POSTMASTER));
    return 0;
  }
  // A gateway alias of an administrator on this gateway's side of the host
  // makes that administrator's own Internet address the postmaster.
  CxeAddr admin;
  CxeAddrInit(&admin);
  bool own = false;
  if (QmRc rc = admin_address(ctx, *found, &admin, &own)) {
    CxeAddrFree(&admin);
    return rc;
  }
  if (own) {
    const QmRc rc = TransformSendAddrToSmtp(ctx, &admin, a->postmaster);
    CxeAddrFree(&admin);
    return rc;
  }
  CxeAddrFree(&admin);
  std::string address = std::string("Postmaster@") + a->internetDomain;
  const size_t n = std::min<size_t>(address.size(), AGENT_POSTMASTER_ROOM - 1);
  std::memcpy(a->postmaster, address.data(), n);
  a->postmaster[n] = 0;
  return 0;
}
