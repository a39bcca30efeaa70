// The access-control database "CXAC.DB" as the rest of the gateway sees it:
// one open handle per process with its protocol caches, and the checks that
// say whether a user may send, receive, relay, read mail by POP3 or IMAP4 or
// use LDAP. Every call that touches the database or a cache holds the
// handle's semaphore for its whole duration.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/kcx.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/tmb.h"

struct AccessDb;  // opaque; made by CxacDbOpen, freed by CxacDbClose
struct AccessCheck;
struct Pop3Access;
struct LdapAccess;
struct PostOfficeLink;
struct GatewayLogin;

// Answer of the SMTP checks. Every value above ACCESS_PROHIBITED is an error
// code (0x6124 missing argument, 0x8101 missing handle or cache, or a host
// library code): a failed check, never a refusal and never "allowed".
using AccessResult = uint32_t;
enum : AccessResult {
  ACCESS_ALLOWED = 0,
  ACCESS_DEFAULT_REFUSED = 1,  // on neither list and the deciding class prevents
  ACCESS_TOO_LARGE = 2,
  ACCESS_RULE_REFUSED = 3,  // rule-generated message, only when the caller says so
  ACCESS_PROHIBITED = 4,    // address or sender/recipient pair on a prohibited list
};

// Names of host users are host 16-bit texts; Internet addresses are native
// RFC 822 text. Sizes are KB.

// Opens CXAC.DB in gateway_dir, creating it with its default records when it
// is missing, and loads the caches. sem null: the handle makes its own.
// post_office is not used. On failure nothing stays open and *db_r is null.
[[nodiscard]] QmRc CxacDbOpen(TmbSession* session, QmdsAB ab, KcxMSem sem, const uint16_t* domain,
                              const uint16_t* post_office, const char* gateway_dir, AccessDb** db_r);
// Frees the caches, closes the database and clears *db (null handle: 0);
// 0x6124 when db is null. Call it only after every user of the handle stopped.
[[nodiscard]] QmRc CxacDbClose(AccessDb** db);

// direction non-zero: the "SmtpIn" settings, 0: "SmtpOut".
[[nodiscard]] AccessResult CxacCheckInbound(QmdsAB ab, AccessDb* db, const uint16_t* domain,
                                            const uint16_t* post_office, const uint16_t* user, const char* sender,
                                            int direction, uint32_t size_kb, int rule_generated);
// A message that only passes through: 0, 1, 2 or 4 from the relay rules.
[[nodiscard]] AccessResult CxacCheckRelay(AccessDb* db, const char* sender, const char* recipient,
                                          uint32_t size_kb);
// Evaluates the sender's classes once; the recipients are matched later with
// CxacCheckOutboundRecipient. On an error *check_r is null.
[[nodiscard]] AccessResult CxacBeginOutboundCheck(QmdsAB ab, AccessDb* db, const uint16_t* domain,
                                                  const uint16_t* post_office, const uint16_t* user,
                                                  const char* address, int direction, uint32_t size_kb,
                                                  int rule_generated, AccessCheck** check_r);
// Takes no semaphore: the check belongs to the caller's thread.
[[nodiscard]] AccessResult CxacCheckOutboundRecipient(AccessCheck* check, const char* recipient, uint32_t size_kb,
                                                      int rule_generated);
// Frees the check and clears *check; 0x6124 when check is null.
[[nodiscard]] QmRc CxacEndCheck(AccessCheck** check);

[[nodiscard]] QmRc CxacGetPop3Access(QmdsAB ab, AccessDb* db, const uint16_t* domain, const uint16_t* post_office,
                                     const uint16_t* user, Pop3Access* access_r);
// *allowed_r (may be null) := 1 when the user's IMAP4 access word resolves to 0.
[[nodiscard]] QmRc CxacCheckImap4Access(QmdsAB ab, AccessDb* db, const uint16_t* domain,
                                        const uint16_t* post_office, const uint16_t* user, int32_t* allowed_r);
// Copies the LDAP settings every client gets; 0x8101 without an LDAP cache.
[[nodiscard]] QmRc CxacGetLdapAccess(AccessDb* db, LdapAccess* access_r);
[[nodiscard]] QmRc CxacFreeLdapAccess(LdapAccess* access);

[[nodiscard]] QmRc CxacGetPostOfficeLink(QmdsAB ab, AccessDb* db, const uint16_t* domain,
                                         const uint16_t* post_office, PostOfficeLink* link_r);
[[nodiscard]] QmRc CxacFreePostOfficeLink(PostOfficeLink* link);
[[nodiscard]] QmRc CxacGetGatewayLogin(AccessDb* db, GatewayLogin* login_io);
[[nodiscard]] QmRc CxacFreeGatewayLogin(GatewayLogin* login);

// Maintenance of the open database file; the rebuild reopens it and reloads
// the caches that read it. size_r (may be null) receives the file size.
[[nodiscard]] QmRc CxacDbCheck(AccessDb* db, void* stats, TmbProgress progress, void* context);
[[nodiscard]] QmRc CxacDbRebuild(AccessDb* db, uint32_t value, void* stats, void* second, TmbProgress progress,
                                 void* context, uint32_t* size_r);
// Frees and reloads every cache; 0 for a null handle.
[[nodiscard]] QmRc CxacDbReload(AccessDb* db);

// The outputs are cleared first and stay 0 for a null handle; 0x6124 when
// the output is null.
[[nodiscard]] QmRc CxacGetDbHandle(AccessDb* db, TmbDb** handle_r);
[[nodiscard]] QmRc CxacGetCollation(AccessDb* db, uint16_t* collation_r);
