// The SMTP cache of an open database (the default class's settings and the
// relay pairs), the relay check and the creation of the default database.
#include <cstring>

#include "access/smtp.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// Sets the text kind first, then direction and class through the init, so the read gets a view
// that already names the record wanted. Direction 1 is SmtpIn and 0 is SmtpOut; system 1 picks the
// system class.
QmRc cache_read(TmbDb* db, SmtpSettings* s, uint32_t direction, int system) {
  s->kind = CXAC_KIND_HOST16;
  if (QmRc rc = CxacSmtpSettingsInit(s, direction, system)) return rc;
  return CxacSmtpSettingsRead(db, s);
}

// Any non-zero answer of QmarrFind, a failure as well as no match, becomes -1, and the relay check
// goes on to its next rule. The wider return type keeps every uint32_t index apart from -1.
int64_t cache_find(const QmarrArray* array, const RelayPair* pair) {
  uint32_t index = 0;
  if (QmarrFind(array, pair, &index) != 0) return -1;
  return index;
}

}  // namespace

// Appends the keyed pairs and sorts once at the end. After a failure the pairs already inserted
// stay in the array, and the caller releases them with CxacFreeRelayPairs. The context is passed
// by pointer and must live as long as the array, because CxacLoadSmtpCache later changes it in
// place to switch the compare.
QmRc CxacLoadRelayPairs(QmarrArray* array, AccessCompareContext* context, uint8_t kind, const SmtpPair* pairs,
                        uint16_t count) {
  QmRc rc =
      QmarrArrayCreate(array, sizeof(RelayPair), context, CxacRelayPairCompare, CxacRelayPairCompare, nullptr);
  // Creation reports success with a non-zero code, which would otherwise stop the loop below.
  if (rc == QM_ARRAY_CREATED) rc = 0;
  for (uint16_t i = 0; !rc && i < count; ++i) {
    RelayPair pair{};
    rc = CxacRelayPairKey(kind, pairs[i].sender, pairs[i].recipient, &pair);
    if (!rc) rc = QmarrInsert(array, QmarrCount(array), &pair);
    // A pair that did not get into the array still belongs to this loop; an inserted one keeps its
    // keys until CxacFreeRelayPairs.
    if (rc) CxacFreeRelayPair(&pair);
  }
  if (!rc) rc = QmarrSort(array);
  return rc;
}

void CxacFreeRelayPairs(QmarrArray* array) {
  // Going from the end, three pairs are deleted as 2, 1, 0, so no deletion shifts an index still
  // to come. The counter stays one above the index, which keeps the unsigned value from wrapping
  // below zero.
  for (uint32_t i = QmarrCount(array); i > 0; --i) {
    RelayPair pair{};
    if (QmarrGet(array, i - 1, &pair) == 0) CxacFreeRelayPair(&pair);
    (void)QmarrDelete(array, i - 1);  // the index was just read
  }
  QmarrFree(array);
}

// Also releases a cache that CxacLoadSmtpCache filled only in part. The database handle is not
// closed here; it stays with whoever opened it.
QmRc CxacFreeSmtpCache(SmtpCache** cache) {
  if (!cache || !*cache) return 0;
  SmtpCache* c = *cache;
  CxacSmtpSettingsReset(&c->in_default);
  CxacSmtpSettingsReset(&c->out_default);
  CxacSmtpSettingsReset(&c->out_system);
  CxacFreeRelayPairs(&c->allowed);
  CxacFreeRelayPairs(&c->prohibited);
  CxacMemoFree(&c->memo);
  _QmmmFree(c);
  *cache = nullptr;
  return 0;
}

QmRc CxacLoadSmtpCache(TmbDb* db, uint16_t collation, SmtpCache** cache_r) {
  if (!cache_r) return CX_PARM_ERROR;
  *cache_r = nullptr;
  auto* c = static_cast<SmtpCache*>(_QmmmAllocLocked(sizeof(SmtpCache)));
  if (!c) return 0x8101;
  c->db = db;
  c->collation = collation;
  c->memo = CxacMemoCreate();
  QmRc rc = cache_read(db, &c->in_default, 1, 0);
  if (!rc) rc = cache_read(db, &c->out_default, 0, 0);
  if (!rc) rc = cache_read(db, &c->out_system, 0, 1);
  // Mode 0 must be set before the pairs are loaded, because their sort needs an exact order.
  c->pair_context = AccessCompareContext{CXAC_KIND_HOST16, collation, 0};
  if (!rc)
    rc = CxacLoadRelayPairs(&c->allowed, &c->pair_context, CXAC_KIND_HOST16, c->out_system.allowed_pairs,
                            c->out_system.allowed_pair_count);
  if (!rc)
    rc = CxacLoadRelayPairs(&c->prohibited, &c->pair_context, CXAC_KIND_HOST16, c->out_system.prohibited_pairs,
                            c->out_system.prohibited_pair_count);
  // From here on the pairs are only searched, by pattern.
  c->pair_context = AccessCompareContext{CXAC_KIND_NATIVE, collation, 1};
  if (rc) {
    (void)CxacFreeSmtpCache(&c);
    return rc;
  }
  *cache_r = c;
  return 0;
}

// Allowed pairs are searched first, so a pair found in both lists is allowed. Without a match in
// either list, the system class's default mode decides: 0 allows and any other value refuses.
AccessResult CxacCheckRelayRules(const SmtpCache* cache, const char* sender, const char* recipient,
                                 uint32_t size_kb) {
  if (!cache) return 0x8101;
  if (!sender || !recipient) return CX_PARM_ERROR;
  RelayPair pair{};
  // The addresses come in native text while the stored pairs were read as HOST16; both are turned
  // into route-form keys, which makes them comparable.
  if (QmRc rc = CxacRelayPairKey(CXAC_KIND_NATIVE, sender, recipient, &pair)) return rc;
  AccessResult result = 0;
  if (cache_find(&cache->allowed, &pair) >= 0) {
    result = ACCESS_ALLOWED;
  } else if (cache_find(&cache->prohibited, &pair) >= 0) {
    result = ACCESS_PROHIBITED;
  } else {
    result = cache->out_system.default_mode != 0 ? ACCESS_DEFAULT_REFUSED : ACCESS_ALLOWED;
  }
  // A size equal to the limit still passes: with limit_kb 1000, 1000 is accepted and 1001 is too
  // large. An earlier refusal is kept as the answer.
  if (result == 0 && cache->out_system.limit_on && size_kb > cache->out_system.limit_kb) result = ACCESS_TOO_LARGE;
  CxacFreeRelayPair(&pair);
  return result;
}

namespace {

// The thirteen default records and the version, in the open transaction.
QmRc default_records(TmbDb* db) {
  // Every step runs only while rc is 0, and each view is released whether or not its add
  // succeeded. The count is six member, class and membership records, three SMTP, one POP3, one
  // IMAP4 and two LDAP.
  const uint8_t k = CXAC_KIND_HOST16;
  QmRc rc = 0;
  {
    AccessMember m{};
    m.kind = k;
    rc = CxacInitDefaultMember(&m);
    if (!rc) rc = CxacAddMember(db, &m);
    CxacFreeMember(&m);
  }
  if (!rc) {
    AccessClass c{};
    c.kind = k;
    rc = CxacInitDefaultClass(&c);
    if (!rc) rc = CxacAddClass(db, &c);
    CxacFreeClass(&c);
  }
  if (!rc) {
    AccessMembership m{};
    m.kind = k;
    rc = CxacInitDefaultMembership(&m);
    if (!rc) rc = CxacAddMembership(db, &m);
    CxacFreeMembership(&m);
  }
  if (!rc) {
    AccessMember m{};
    m.kind = k;
    rc = CxacInitSystemMember(&m);
    if (!rc) rc = CxacAddMember(db, &m);
    CxacFreeMember(&m);
  }
  if (!rc) {
    AccessClass c{};
    c.kind = k;
    rc = CxacInitSystemClass(&c);
    if (!rc) rc = CxacAddClass(db, &c);
    CxacFreeClass(&c);
  }
  if (!rc) {
    AccessMembership m{};
    m.kind = k;
    rc = CxacInitSystemMembership(&m);
    if (!rc) rc = CxacAddMembership(db, &m);
    CxacFreeMembership(&m);
  }
  struct SmtpRow {
    uint32_t direction;
    int system;
  } smtp_rows[] = {{1, 0}, {0, 0}, {0, 1}};
  // These are the same three direction and class combinations that CxacLoadSmtpCache reads back;
  // without one of them its load would have no record to find.
  for (const SmtpRow& row : smtp_rows) {
    if (rc) break;
    SmtpSettings s{};
    s.kind = k;
    rc = CxacSmtpSettingsInit(&s, row.direction, row.system);
    // No open relay: a new database refuses relaying until the operator
    // allows relay pairs or changes this mode.
    if (row.system) s.default_mode = 1;
    if (!rc) rc = CxacSmtpSettingsAdd(db, &s);
    CxacSmtpSettingsReset(&s);
  }
  if (!rc) {
    Pop3Settings s{};
    s.kind = k;
    rc = CxacPop3SettingsInit(&s);
    if (!rc) rc = CxacPop3SettingsAdd(db, &s);
    CxacPop3SettingsReset(&s);
  }
  if (!rc) {
    Imap4Settings s{};
    s.kind = k;
    rc = CxacImap4SettingsInit(&s);
    if (!rc) rc = CxacImap4SettingsAdd(db, &s);
    CxacImap4SettingsReset(&s);
  }
  for (int system = 0; !rc && system < 2; ++system) {
    LdapSettings s{};
    s.kind = k;
    rc = system ? CxacLdapSettingsInitSystem(&s) : CxacLdapSettingsInit(&s);
    if (!rc) rc = CxacLdapSettingsAdd(db, &s);
    CxacLdapSettingsReset(&s);
  }
  // The version goes in with the records, so a new store is never left
  // without it.
  if (!rc) rc = CxacPutVersion(db, 1);
  return rc;
}

}  // namespace

QmRc CxacCreateDefaultDb(TmbSession* session, const char* path, uint16_t collation, TmbDb** db_r) {
  if (!db_r) return CX_PARM_ERROR;
  *db_r = nullptr;
  TmbDb* db = nullptr;
  if (QmRc rc = CxacFileCreate(path, session, collation, collation, &db)) return rc;
  // This transaction spans all the records. CxacPutVersion finds it open, gets owned 0 and leaves
  // the commit to this function.
  int owned = 0;
  QmRc rc = CxacTransBegin(db, 1, &owned);
  if (!rc) rc = default_records(db);
  // If the begin failed, owned is 0 and this does nothing. A failed commit counts as a failed
  // creation, through the next line.
  QmRc end = CxacTransEnd(db, rc != 0, owned);
  if (!rc) rc = end;
  if (rc) {
    (void)TmbDbClose(db);                              // the file goes next
    if (QmioExist(path) == 0) (void)QmioDelete(path);  // a leftover is rebuilt at the next open
    return rc;
  }
  *db_r = db;
  return 0;
}
