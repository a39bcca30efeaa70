// Protocol-settings records (517) of a class of service: "SmtpIn", "SmtpOut",
// "Pop3", "IMAP4" and "LDAP", their in-memory views and the operations that
// read, write, copy and reset them. A view owns its texts (in its text kind).
#pragma once
#include <cstdint>

#include "access/classes.h"

// Setting fields of record 517.
enum : uint16_t {
  CXAC_S_WORD0 = 32800,  // SMTP default mode; Pop3/IMAP4 access; LDAP switch 1
  // From here on the meaning of a number depends on the record's protocol. Field 32802, for one,
  // is the size limit for SMTP, another limit for Pop3 and the third switch for LDAP.
  CXAC_S_WORD1 = 32801,
  CXAC_S_WORD2 = 32802,
  CXAC_S_WORD3 = 32803,
  // In SMTP records this field and the next occur once per list entry, whereas Pop3 and LDAP keep
  // one number in each.
  CXAC_S_WORD4 = 32804,
  CXAC_S_WORD5 = 32805,
  CXAC_S_WORD6 = 32806,
  // Sender of an allowed SMTP pair, with the recipient in the field after it; the next two do the
  // same for prohibited pairs.
  CXAC_S_WORD7 = 32807,
  CXAC_S_WORD8 = 32808,
  CXAC_S_WORD9 = 32809,
  CXAC_S_WORD10 = 32810,
};

// The mode and access words: 0 allow, 1 prevent or refuse, 2 no setting.
constexpr uint16_t CXAC_NO_SETTING = 2;
constexpr size_t CXAC_LDAP_ATTRS = 6;
constexpr uint16_t CXAC_ATTR_GIVEN_NAME = 50091;
constexpr uint16_t CXAC_ATTR_SURNAME = 50093;
constexpr uint16_t CXAC_ATTR_PHONE = 50095;

// One relay pair of a view; a side of three blanks matches any address.
struct SmtpPair {
  // Both texts are owned by the pair and freed by CxacFreePair.
  void* sender;
  void* recipient;
};

// Start with a zeroed view and set its kind before the first call, since parse, init and reset
// free whatever the pointers hold. Each list and its count are changed together.
struct SmtpSettings {
  uint32_t recno;
  // The text kind of every text in the view, the lists included. Changing it while texts are held
  // makes them unreadable to the calls that take a kind.
  uint8_t kind;
  uint8_t mode;  // 1: a read locates only (stores the record number)
  // This mark and the next are repeated in klass; parsing sets both places.
  uint32_t is_default;
  uint32_t is_system;
  uint32_t direction;  // 32806: 1 SmtpIn, 0 SmtpOut
  AccessClass klass;
  void* protocol;         // 4096
  // A reset gives CXAC_NO_SETTING, while CxacSmtpSettingsInit gives 0, which allows.
  uint16_t default_mode;  // 32800
  // Kept apart from the amount, so a limit can be switched off without losing its value.
  uint32_t limit_on;      // 32801
  uint32_t rule_allowed;  // 32803
  // In kilobytes, 0 to 65535.
  uint16_t limit_kb;      // 32802
  uint16_t allowed_count;
  void** allowed;  // 32804, count + 1 slots
  uint16_t prohibited_count;
  void** prohibited;  // 32805
  uint16_t allowed_pair_count;
  // One entry joins the nth 32807 field with the nth 32808 field.
  SmtpPair* allowed_pairs;  // 32807/32808
  uint16_t prohibited_pair_count;
  SmtpPair* prohibited_pairs;  // 32809/32810
};

// Numbers and two names only, with no lists. It has no system mark, unlike the SMTP and LDAP
// views.
struct Pop3Settings {
  uint32_t recno;
  uint8_t kind;
  uint8_t mode;
  uint32_t is_default;
  AccessClass klass;
  void* protocol;
  uint16_t access;        // 32800
  uint32_t limit_on;      // 32801
  uint16_t limit;         // 32802
  uint32_t remove;        // 32803
  uint32_t purge;         // 32804
  uint32_t mime;          // 32805
  uint32_t quick_sizes;   // 32806
  uint16_t number;        // 32807
  uint16_t days;          // 32808
  uint16_t max_messages;  // 32809
};

// Beyond the names and marks shared with the other protocols, access is the one setting held.
struct Imap4Settings {
  uint32_t recno;
  uint8_t kind;
  uint8_t mode;
  uint32_t is_default;
  AccessClass klass;
  void* protocol;
  uint16_t access;  // 32800
};

struct LdapAttr {
  uint16_t id;    // a directory field id; 0 ends the table
  uint16_t word;  // 0 returned to clients, other withheld
};

// Has both class marks, and so two init calls, one for the default and one for the system class.
// The attribute table lies inside the struct and needs no freeing of its own.
struct LdapSettings {
  uint32_t recno;
  uint8_t kind;
  uint8_t mode;
  uint32_t is_default;
  uint32_t is_system;
  AccessClass klass;
  void* protocol;
  void* login_domain;       // 4097
  void* login_post_office;  // 4098
  // Index i stands for field 32800 + i, so switches[3] is field 32803.
  uint16_t switches[5];     // 32800-32804
  uint16_t size_limit;      // 32805
  uint16_t time_limit;      // 32806
  uint16_t connection;      // 32807
  LdapAttr attrs[CXAC_LDAP_ATTRS];
};

// ---- SMTP ----
[[nodiscard]] QmRc CxacSmtpSettingsValid(const SmtpSettings* s);
// The view has to name both a class and a protocol, or CxacSmtpSettingsValid refuses it.
[[nodiscard]] QmRc CxacSmtpSettingsAdd(TmbDb* db, SmtpSettings* s);
[[nodiscard]] QmRc CxacSmtpSettingsModify(TmbDb* db, SmtpSettings* s);
[[nodiscard]] QmRc CxacSmtpSettingsDelete(TmbDb* db, SmtpSettings* s);
// By record number, or by class name and protocol name; 0xC002/0xC006 none.
[[nodiscard]] QmRc CxacSmtpSettingsRead(TmbDb* db, SmtpSettings* s);
// The tree is built in the caller's pool; the view is only read.
[[nodiscard]] QmRc CxacSmtpSettingsBuild(GedPool* pool, const SmtpSettings* s, GedNode** tree_r);
// With mode 1 only recno is filled in. Otherwise names found in the record replace those in the
// view, and all four lists are replaced.
[[nodiscard]] QmRc CxacSmtpSettingsParse(const GedNode* tree, SmtpSettings* s);
// Uses only the kind, the class name and the protocol name of the view.
[[nodiscard]] QmRc CxacSmtpSettingsKey(AccessCursor* cursor, const SmtpSettings* s);
// The target must own nothing on entry, as it is overwritten. With with_lists 0 its lists are null
// and its counts 0; on failure it is left reset.
[[nodiscard]] QmRc CxacSmtpSettingsCopy(SmtpSettings* target, const SmtpSettings* source, int with_lists);
// The default (system 0) or system class's settings of the direction.
[[nodiscard]] QmRc CxacSmtpSettingsInit(SmtpSettings* s, uint32_t direction, int system);
// Accepts null, and may be called again on a view already reset.
void CxacSmtpSettingsReset(SmtpSettings* s);
// Any direction other than 0 gives "SmtpIn", and 0 gives "SmtpOut". The caller frees the name.
[[nodiscard]] QmRc CxacSmtpSettingsProtocolName(uint32_t direction, uint8_t kind, void** name_r);

// ---- SMTP lists ----
[[nodiscard]] QmRc CxacAddTextFields(GedPool* pool, uint16_t tag, uint8_t kind, void* const* texts, uint16_t count,
                                     GedNode** prev_io);
// An empty side is stored as "any", because dropping it would shift every later pair.
[[nodiscard]] QmRc CxacAddPairFields(GedPool* pool, uint16_t sender_tag, uint16_t recipient_tag, uint8_t kind,
                                     const SmtpPair* pairs, uint16_t count, GedNode** prev_io);
// On success the caller owns the array and its texts and frees them with CxacFreeTextList, also
// when the count is 0.
[[nodiscard]] QmRc CxacReadTextFields(const GedNode* tree, uint16_t tag, uint8_t kind, void*** texts_r,
                                      uint16_t* count_r);
// A side without a field comes back as "any", so no pair has a null text.
[[nodiscard]] QmRc CxacReadPairFields(const GedNode* tree, uint16_t sender_tag, uint16_t recipient_tag,
                                      uint8_t kind, SmtpPair** pairs_r, uint16_t* count_r);
// Gives null for a null list, and 0x8101 with no copy when a text cannot be copied.
[[nodiscard]] QmRc CxacCopyTextList(uint8_t kind, void* const* texts, uint16_t count, void*** copy_r);
[[nodiscard]] QmRc CxacCopyPairList(uint8_t kind, const SmtpPair* pairs, uint16_t count, SmtpPair** copy_r);
void CxacFreeTextList(void*** texts, uint16_t* count);
// Takes pointers to the list and to its count so that both can be cleared.
void CxacFreePairList(SmtpPair** pairs, uint16_t* count);
void CxacFreePair(SmtpPair* pair);
[[nodiscard]] QmRc CxacMakeAnyName(uint8_t kind, void** name_r);
int CxacIsAnyName(uint8_t kind, const void* text);

// ---- Pop3 ----
[[nodiscard]] QmRc CxacPop3SettingsValid(const Pop3Settings* s);
[[nodiscard]] QmRc CxacPop3SettingsAdd(TmbDb* db, Pop3Settings* s);
[[nodiscard]] QmRc CxacPop3SettingsModify(TmbDb* db, Pop3Settings* s);
[[nodiscard]] QmRc CxacPop3SettingsDelete(TmbDb* db, Pop3Settings* s);
[[nodiscard]] QmRc CxacPop3SettingsRead(TmbDb* db, Pop3Settings* s);
[[nodiscard]] QmRc CxacPop3SettingsBuild(GedPool* pool, const Pop3Settings* s, GedNode** tree_r);
[[nodiscard]] QmRc CxacPop3SettingsParse(const GedNode* tree, Pop3Settings* s);
[[nodiscard]] QmRc CxacPop3SettingsKey(AccessCursor* cursor, const Pop3Settings* s);
// Needs no with_lists argument as in the SMTP copy, since a Pop3 view has no lists.
[[nodiscard]] QmRc CxacPop3SettingsCopy(Pop3Settings* target, const Pop3Settings* source);
[[nodiscard]] QmRc CxacPop3SettingsInit(Pop3Settings* s);
void CxacPop3SettingsDefaults(Pop3Settings* s);
void CxacPop3SettingsReset(Pop3Settings* s);
// Takes no direction, because Pop3 has a single protocol name where SMTP has two.
[[nodiscard]] QmRc CxacPop3SettingsProtocolName(uint8_t kind, void** name_r);

// ---- IMAP4 ----
[[nodiscard]] QmRc CxacImap4SettingsValid(const Imap4Settings* s);
[[nodiscard]] QmRc CxacImap4SettingsAdd(TmbDb* db, Imap4Settings* s);
[[nodiscard]] QmRc CxacImap4SettingsModify(TmbDb* db, Imap4Settings* s);
[[nodiscard]] QmRc CxacImap4SettingsDelete(TmbDb* db, Imap4Settings* s);
[[nodiscard]] QmRc CxacImap4SettingsRead(TmbDb* db, Imap4Settings* s);
[[nodiscard]] QmRc CxacImap4SettingsBuild(GedPool* pool, const Imap4Settings* s, GedNode** tree_r);
[[nodiscard]] QmRc CxacImap4SettingsParse(const GedNode* tree, Imap4Settings* s);
[[nodiscard]] QmRc CxacImap4SettingsKey(AccessCursor* cursor, const Imap4Settings* s);
[[nodiscard]] QmRc CxacImap4SettingsCopy(Imap4Settings* target, const Imap4Settings* source);
[[nodiscard]] QmRc CxacImap4SettingsInit(Imap4Settings* s);
void CxacImap4SettingsReset(Imap4Settings* s);
[[nodiscard]] QmRc CxacImap4SettingsProtocolName(uint8_t kind, void** name_r);

// ---- LDAP ----
[[nodiscard]] QmRc CxacLdapSettingsValid(const LdapSettings* s);
[[nodiscard]] QmRc CxacLdapSettingsAdd(TmbDb* db, LdapSettings* s);
[[nodiscard]] QmRc CxacLdapSettingsModify(TmbDb* db, LdapSettings* s);
[[nodiscard]] QmRc CxacLdapSettingsDelete(TmbDb* db, LdapSettings* s);
[[nodiscard]] QmRc CxacLdapSettingsRead(TmbDb* db, LdapSettings* s);
[[nodiscard]] QmRc CxacLdapSettingsBuild(GedPool* pool, const LdapSettings* s, GedNode** tree_r);
[[nodiscard]] QmRc CxacLdapSettingsParse(const GedNode* tree, LdapSettings* s);
[[nodiscard]] QmRc CxacLdapSettingsKey(AccessCursor* cursor, const LdapSettings* s);
[[nodiscard]] QmRc CxacLdapSettingsCopy(LdapSettings* target, const LdapSettings* source);
[[nodiscard]] QmRc CxacLdapSettingsInit(LdapSettings* s);        // the default class
[[nodiscard]] QmRc CxacLdapSettingsInitSystem(LdapSettings* s);  // the system class
void CxacLdapSettingsInitUnset(LdapSettings* s);
void CxacLdapSettingsReset(LdapSettings* s);
[[nodiscard]] QmRc CxacLdapSettingsProtocolName(uint8_t kind, void** name_r);
