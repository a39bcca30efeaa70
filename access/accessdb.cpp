// Opening the access-control database and the public checks: every call that
// touches the database or a cache holds the handle's semaphore throughout.
#include "access/accessdb.h"

#include <cassert>
#include <cstring>
#include <new>

#include "access/accessdb_private.h"
#include "access/ldap.h"
#include "access/mailbox.h"
#include "access/polink.h"
#include "access/smtp.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// The caches go before the database is closed, because the IMAP4 and LDAP caches keep its handle
// in their own db field. Results are ignored so that one failed release does not leave the
// remaining caches allocated.
void db_free_caches(AccessDb* a) {
  (void)CxacFreeLdapCache(&a->ldap);
  (void)CxacFreeImap4Cache(&a->imap4);
  (void)CxacFreePop3Cache(&a->pop3);
  (void)CxacFreeSmtpCache(&a->smtp);
}

// Loads in a fixed order and stops at the first error; what was loaded before it stays in the
// handle for the caller to deal with. With all false only the SMTP and POP3 caches are read, which
// matches the two that CxacDbRebuild frees.
QmRc db_load_caches(AccessDb* a, bool all) {
  QmRc rc = CxacLoadSmtpCache(a->db, a->collation, &a->smtp);
  if (!rc) rc = CxacLoadPop3Cache(a->db, &a->pop3);
  if (!rc && all) rc = CxacLoadImap4Cache(a->db, &a->imap4);
  if (!rc && all) rc = CxacLoadLdapCache(a->db, &a->ldap);
  return rc;
}

// A store that holds no record at all is what a creation interrupted before
// its commit leaves behind: it is made anew. A store with records never is.
QmRc db_is_empty(TmbDb* db, bool* empty_r) {
  TmbCursor* c = nullptr;
  QmRc rc = TmbCursorInit(db, 0, CXAC_CONTAINER, &c);
  uint32_t count = 0;
  if (!rc) rc = TmbCursorRecCount(c, &count);
  if (c) TmbCursorFree(c);
  *empty_r = rc == 0 && count == 0;
  // A failed count leaves *empty_r false, so a read error is not mistaken for an empty store and
  // cannot lead to the database being created again.
  return rc;
}

// Leaves *size_r as it was when the file cannot be opened or measured, or has size 0.
// CxacDbRebuild calls it twice on the same output: with 800 before and 500 after the caller sees
// 500, but if the second measurement fails the 800 remains.
void db_file_size(const char* path, uint32_t* size_r) {
  if (!size_r) return;
  QmioFile f{};
  if (QmioOpen(path, 0x202, &f) != 0) return;
  uint32_t size = 0;
  if (QmioSize(&f, &size) == 0 && size > 0) *size_r = size;
  (void)QmioClose(&f);  // read only
}

}  // namespace

// Also takes a half-built handle, since CxacDbOpen uses it to undo a failed open: a database that
// was not opened is skipped, and a semaphore supplied by the caller is left alone.
QmRc CxacDbClose(AccessDb** handle) {
  if (!handle) return CX_PARM_ERROR;
  AccessDb* a = *handle;
  if (!a) return 0;
  // Every user of the handle has stopped before it is closed.
  assert(a->busy.load() == 0);
  db_free_caches(a);
  if (a->db) (void)TmbDbClose(a->db);  // nothing is left to write
  if (a->owns_sem) KcxMSemDestroy(a->own_sem);
  // The object was built with placement new in a block from _QmmmAllocLocked, so its destructor is
  // run by hand before the block is given back.
  a->~AccessDb();
  _QmmmFree(a);
  *handle = nullptr;
  return 0;
}

// Each step runs only while rc is 0, so the first error falls through to the single cleanup at the
// end. No semaphore is taken, because the handle is not published until *db_r is set.
QmRc CxacDbOpen(TmbSession* session, QmdsAB ab, KcxMSem sem, const uint16_t* domain, const uint16_t*,
                const char* gateway_dir, AccessDb** db_r) {
  if (!db_r) return CX_PARM_ERROR;
  *db_r = nullptr;
  if (!gateway_dir) return CX_PARM_ERROR;
  void* block = _QmmmAllocLocked(sizeof(AccessDb));
  if (!block) return 0x8101;
  // The braces zero every member, which lets CxacDbClose tell after any failure what had been
  // acquired.
  AccessDb* a = new (block) AccessDb{};
  QmRc rc = 0;
  if (sem) {
    a->sem = sem;
  } else {
    rc = KcxMSemCreate(&a->own_sem);
    // Set only when creation succeeded, so cleanup does not destroy a semaphore that was not made.
    a->owns_sem = rc == 0;
    a->sem = a->own_sem;
  }
  if (!rc) rc = QmioPathBuild(a->path, gateway_dir, 0, "CXAC.DB");
  a->session = session;
  bool exists = !rc && QmioExist(a->path) == 0;
  if (!rc && exists) {
    rc = TmbDbOpen(session, a->path, 0, 0, &a->db, 0);
    bool empty = false;
    if (!rc) rc = db_is_empty(a->db, &empty);
    if (!rc && empty) {
      (void)TmbDbClose(a->db);  // made anew below
      a->db = nullptr;
      exists = false;
    }
    uint32_t config = 0;
    if (!rc && exists) rc = TmbDbGetConfig(a->db, 3, &config);
    // Only the low byte is kept, here and for a new file: a config value of 0x0123 gives 0x23.
    // CxacDbRebuild later passes the same value on, so the rebuilt file keeps its collation.
    a->collation = static_cast<uint16_t>(config & 0xFF);
  }
  if (!rc && !exists) {
    uint16_t collation = 0;
    // Without a directory or a domain name: the default order.
    if (ab && domain) rc = CxacGetDomainCollation(ab, domain, &collation);
    // Reached both for a missing file and for an empty store, whose handle was closed above so
    // that the path is free for the new database.
    if (!rc) rc = CxacCreateDefaultDb(session, a->path, collation, &a->db);
    a->collation = collation & 0xFF;
  }
  uint16_t version = 0;
  // Opened and newly created databases go through the same version test; version 0 is refused
  // before any cache is read.
  if (!rc) rc = CxacGetVersion(a->db, &version, nullptr);
  if (!rc && version < 1) rc = CXE_ACCESS_DB_VERSION;
  if (!rc) rc = db_load_caches(a, true);
  if (rc) {
    (void)CxacDbClose(&a);
    return rc;
  }
  *db_r = a;
  return 0;
}

AccessResult CxacCheckInbound(QmdsAB ab, AccessDb* db, const uint16_t* domain, const uint16_t* post_office,
                              const uint16_t* user, const char* sender, int direction, uint32_t size_kb,
                              int rule_generated) {
  if (!db) return CX_PARM_ERROR;
  AccessDbLock lock(db);
  AccessCheck* check = nullptr;
  QmRc rc =
      CxacEvalSmtpClasses(ab, db->db, db->smtp, 0, domain, post_office, user, sender, direction, 0, 0, &check);
  // An error code goes out unchanged as the result; these codes lie above ACCESS_PROHIBITED, so
  // the caller can tell a failed check from a refusal.
  if (rc) return rc;
  AccessResult result = CxacCheckResult(check, size_kb, rule_generated);
  CxacFreeCheck(&check);
  return result;
}

AccessResult CxacCheckRelay(AccessDb* db, const char* sender, const char* recipient, uint32_t size_kb) {
  if (!db) return CX_PARM_ERROR;
  // The relay rules are read from the SMTP cache alone, so neither a user nor a directory is
  // needed, but a reload must be kept out meanwhile.
  AccessDbLock lock(db);
  return CxacCheckRelayRules(db->smtp, sender, recipient, size_kb);
}

// The check is handed over whenever evaluation succeeds, even if the answer is a refusal such as
// ACCESS_TOO_LARGE. The caller then owns it and must pass it to CxacEndCheck.
AccessResult CxacBeginOutboundCheck(QmdsAB ab, AccessDb* db, const uint16_t* domain, const uint16_t* post_office,
                                    const uint16_t* user, const char* address, int direction, uint32_t size_kb,
                                    int rule_generated, AccessCheck** check_r) {
  if (!check_r) return CX_PARM_ERROR;
  *check_r = nullptr;
  if (!db) return CX_PARM_ERROR;
  AccessDbLock lock(db);
  AccessCheck* check = nullptr;
  QmRc rc =
      CxacEvalSmtpClasses(ab, db->db, db->smtp, 6, domain, post_office, user, address, direction, 1, 0, &check);
  if (rc) return rc;
  *check_r = check;
  return CxacCheckResult(check, size_kb, rule_generated);
}

// Reuses the classes evaluated by CxacBeginOutboundCheck: the new address replaces the previous
// one, is matched, and only then is the result taken. One check can therefore serve many
// recipients in turn, but not two threads at once.
AccessResult CxacCheckOutboundRecipient(AccessCheck* check, const char* recipient, uint32_t size_kb,
                                        int rule_generated) {
  if (!recipient) return CX_PARM_ERROR;
  if (!check) return 0x8101;
  if (QmRc rc = CxacSetCheckAddress(check, recipient)) return rc;
  if (QmRc rc = CxacMatchAddress(check)) return rc;
  return CxacCheckResult(check, size_kb, rule_generated);
}

QmRc CxacEndCheck(AccessCheck** check) {
  if (!check) return CX_PARM_ERROR;
  CxacFreeCheck(check);
  return 0;
}

QmRc CxacGetPop3Access(QmdsAB ab, AccessDb* db, const uint16_t* domain, const uint16_t* post_office,
                       const uint16_t* user, Pop3Access* access_r) {
  if (!access_r) return CX_PARM_ERROR;
  *access_r = Pop3Access{};
  Pop3EvalState state{};
  QmRc rc = CxacEvalPop3Classes(ab, db, 0, domain, post_office, user, &state);
  // The state is converted before it is freed, and only after a successful evaluation; on an error
  // the caller keeps the empty access record. The state is freed on both paths.
  if (!rc) CxacPop3ToAccess(&state, access_r);
  CxacPop3FreeState(&state);
  return rc;
}

QmRc CxacCheckImap4Access(QmdsAB ab, AccessDb* db, const uint16_t* domain, const uint16_t* post_office,
                          const uint16_t* user, int32_t* allowed_r) {
  // Cleared first, so a caller that overlooks the error code still reads "not allowed".
  if (allowed_r) *allowed_r = 0;
  AccessMembership m{};
  Imap4Settings s{};
  s.kind = CXAC_KIND_HOST16;
  QmRc rc = CxacEvalImap4Classes(ab, db, 6, domain, post_office, user, &m, &s);
  if (!rc && allowed_r) *allowed_r = s.access == 0 ? 1 : 0;
  CxacFreeMembership(&m);
  CxacImap4SettingsReset(&s);
  return rc;
}

QmRc CxacGetLdapAccess(AccessDb* db, LdapAccess* access_r) {
  if (!db || !access_r) return CX_PARM_ERROR;
  *access_r = LdapAccess{};
  // Held while copying, because CxacDbReload frees and replaces this cache under the same
  // semaphore.
  AccessDbLock lock(db);
  if (!db->ldap) return 0x8101;
  CxacLdapCacheToAccess(&db->ldap->system_settings, access_r);
  return 0;
}

QmRc CxacFreeLdapAccess(LdapAccess* access) {
  if (!access) return 0;
  _QmmmFree(access->login_domain);
  _QmmmFree(access->login_post_office);
  *access = LdapAccess{};
  return 0;
}

QmRc CxacGetPostOfficeLink(QmdsAB ab, AccessDb* db, const uint16_t* domain, const uint16_t* post_office,
                           PostOfficeLink* link_r) {
  if (!db) return CX_PARM_ERROR;
  AccessDbLock lock(db);
  return CxacResolvePostOfficeLink(ab, db->db, domain, post_office, link_r);
}

QmRc CxacGetGatewayLogin(AccessDb* db, GatewayLogin* login_io) {
  if (!db || !login_io) return CX_PARM_ERROR;
  AccessDbLock lock(db);
  return CxacReadGatewayLoginRecord(db->db, login_io);
}

QmRc CxacDbCheck(AccessDb* db, void* stats, TmbProgress progress, void* context) {
  if (!db) return CX_PARM_ERROR;
  AccessDbLock lock(db);
  return CxacFileCheck(db->path, stats, progress, context);
}

// The file must be closed while it is rebuilt, so the semaphore is held from the close until the
// handle and the caches are usable again. Reopening is tried even when the rebuild failed, and the
// rebuild's error then takes precedence over any error of the reopening.
QmRc CxacDbRebuild(AccessDb* db, uint32_t value, void* stats, void* second, TmbProgress progress, void* context,
                   uint32_t* size_r) {
  if (!db) return CX_PARM_ERROR;
  if (size_r) *size_r = 0;
  AccessDbLock lock(db);
  (void)CxacFreePop3Cache(&db->pop3);
  (void)CxacFreeSmtpCache(&db->smtp);
  if (db->db) (void)TmbDbClose(db->db);  // reopened below
  db->db = nullptr;
  db_file_size(db->path, size_r);
  QmRc rebuilt = CxacFileRebuild(db->path, db->session, value, db->collation, stats, second, progress, context);
  db_file_size(db->path, size_r);
  QmRc rc = TmbDbOpen(db->session, db->path, 0, 0, &db->db, 0);
  if (!rc) rc = db_load_caches(db, false);
  // The caches that stayed loaded read through the reopened handle.
  if (db->imap4) db->imap4->db = db->db;
  if (db->ldap) db->ldap->db = db->db;
  return rebuilt ? rebuilt : rc;
}

QmRc CxacDbReload(AccessDb* db) {
  if (!db) return 0;
  AccessDbLock lock(db);
  db_free_caches(db);
  return db_load_caches(db, true);
}

// The handle is lent, not given, and no semaphore protects it: CxacDbRebuild closes it and stores
// another, so fetch it again after a rebuild.
QmRc CxacGetDbHandle(AccessDb* db, TmbDb** handle_r) {
  if (!handle_r) return CX_PARM_ERROR;
  *handle_r = db ? db->db : nullptr;
  return 0;
}

QmRc CxacGetCollation(AccessDb* db, uint16_t* collation_r) {
  if (!collation_r) return CX_PARM_ERROR;
  *collation_r = db ? db->collation : 0;
  return 0;
}
