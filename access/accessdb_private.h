// The open access database as the access modules see it.
#pragma once
#include <atomic>

#include "access/accessdb.h"

struct SmtpCache;
struct Pop3Cache;
struct Imap4Cache;
struct LdapCache;

struct AccessDb {
  KcxMSem sem;  // the one in use: own_sem or the caller's
  KcxMSem own_sem;
  uint32_t owns_sem;
  TmbDb* db;
  LdapCache* ldap;
  Imap4Cache* imap4;
  Pop3Cache* pop3;
  SmtpCache* smtp;
  uint16_t collation;
  TmbSession* session;
  char path[241];
  // Operations in progress; test builds assert that none runs at close.
  std::atomic<int> busy;
};

// Holds the handle's semaphore for one operation (non-recursive: the public
// layer never takes it twice).
class AccessDbLock {
 public:
  explicit AccessDbLock(AccessDb* db) : db_(db) {
    KcxMSemWait(db_->sem, -1);
    db_->busy.fetch_add(1);
  }
  ~AccessDbLock() {
    db_->busy.fetch_sub(1);
    KcxMSemSignal(db_->sem);
  }
  AccessDbLock(const AccessDbLock&) = delete;
  AccessDbLock& operator=(const AccessDbLock&) = delete;

 private:
  AccessDb* db_;
};
