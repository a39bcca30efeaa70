// The access-group file applied: a user's rights resolved from the groups
// and the user's access attribute, and the checks of addresses, sizes and
// rule-generated messages against them.
#include <cstring>
#include <initializer_list>

#include "access/accessgroup.h"
#include "access/accessgroup_private.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/descriptor.h"
#include "engine/result.h"
#include "engine/state.h"
#include "hostmsg/addr.h"
#include "hostmsg/recipients.h"
#include "tolvane_strings.h"

namespace {

// Resolves a user's access into a UserAccess and tests addresses, message sizes and rule-generated
// messages against it. CxeacGetUserAccess picks a source through resolve, and take_group or
// CxeacParseCXAccess fills the result from groups held in ctx->state->access. The result borrows
// the groups' pattern lists, so it must be given back through CxeacReleaseUserAccess while those
// groups still exist. CxeacCheckAddressIn runs the whole sequence for one incoming address:
// resolve, size test, pattern test, release. CxacStrToAccessGroup works on the other side, turning
// one line of text into settings or a stored pattern of a group.
constexpr uint16_t FIELD_RULE_GENERATED = 32;
constexpr uint32_t SENDER_WITH_ATTRIBUTES = 4;
constexpr size_t TOKEN_SIZE = 64;
constexpr size_t GROUP_KEY_SIZE = 32;
constexpr size_t GATEWAY_ADDRESS_SIZE = 32;
constexpr size_t VALUE_SIZE = CXEAC_LINE_MAX + 1;

// The starting point is unrestricted: a maxSize of -1 stands for no limit, and null lists mean
// that no pattern applies.
void user_reset(UserAccess* u) {
  u->level = CXEAC_LEVEL_FULL;
  u->ruleGenerated = 1;
  u->maxSize = -1;
  u->prohibitedLists = nullptr;
  u->allowedLists = nullptr;
}

void destroy_empty(QmlstList** l) {
  if (*l && QmlstCount(*l) == 0) QmlstDestroy(l);
}

// Borrows a group's pattern list into one of the user's lists.
QmRc borrow(QmlstList** into, QmlstList* patterns) {
  // A group without patterns adds nothing, so the user's list stays null. CxeacCheckAddress reads
  // a null list as no restriction of that kind, whereas an allowed list without patterns would
  // refuse every address.
  if (!patterns || QmlstCount(patterns) == 0) return 0;
  if (!*into && QmlstCreate(into, sizeof(QmlstList*)) != 0) return CXE_OUT_OF_MEMORY;
  void* item = nullptr;
  // The new item holds only a pointer to the group's list. The patterns stay the group's property,
  // and destroying the user's list must not free them.
  if (QmlstAppend(*into, &item) != 0) return CXE_OUT_OF_MEMORY;
  *static_cast<QmlstList**>(item) = patterns;
  QmlstRelease(*into, item);
  return 0;
}

// Level, flag and size replace what was there, but pattern lists add up. Taking a group with size
// 500 and then one with size 200 leaves 200, with the patterns of both groups in force. If a
// borrow fails, lists borrowed earlier stay in u for the caller to destroy.
QmRc take_group(UserAccess* u, const AccessGroup* g) {
  u->level = g->level;
  u->ruleGenerated = g->ruleGenerated;
  u->maxSize = g->maxSize;
  if (QmRc rc = borrow(&u->prohibitedLists, g->prohibited)) return rc;
  return borrow(&u->allowedLists, g->allowed);
}

// The first group of `list` named `name` (host 8-bit), held no longer.
const AccessGroup* find_group(QmlstList* list, const char* name) {
  if (!list) return nullptr;
  // With duplicate names the first group in list order wins. The pointer returned goes straight
  // into the list's item, so it is good only as long as the list is.
  for (void* it = QmlstFirst(list); it; it = QmlstNext(list, it)) {
    QmlstRelease(list, it);  // groups live until the file is released
    const auto* g = static_cast<const AccessGroup*>(it);
    if (QmS6Cmp(reinterpret_cast<const uint8_t*>(g->name), reinterpret_cast<const uint8_t*>(name)) == 0) return g;
  }
  return nullptr;
}

// Host 16-bit into host 8-bit, cut to fit.
void host8_of(const uint16_t* w, char* out, size_t size) {
  // A null source gives an empty string, which resolve takes as a missing domain.
  out[0] = '\0';
  if (w) (void)QmWS6toS6(w, reinterpret_cast<uint8_t*>(out), size);
}

bool native_to_host8(const char* native, char* out, size_t size) {
  uint16_t in = CX_LEN_TO_NUL;
  // One byte is kept back for the NUL. The conversion reports its length in the same variable,
  // which then places the terminator: an 8-byte buffer offers 7, and a result of 3 characters puts
  // the NUL at index 3.
  uint16_t room = static_cast<uint16_t>(size - 1);
  out[0] = '\0';
  if (QmxltNativeTo6(native, &in, reinterpret_cast<uint8_t*>(out), &room) != 0) return false;
  out[room < size ? room : size - 1] = '\0';
  return true;
}

// Step through the user's access attribute for the first key with a value.
bool attribute_value(CxeCtx* ctx, const char* attr, int direction, char* value, size_t size) {
  const int32_t cp = ac_cp(ctx);
  const char sep = ac_text(ctx, STR_AC_KEY_SEPARATOR)[0];
  const char end = ac_text(ctx, STR_AC_ITEM_END)[0];
  const char* suffix = ac_text(ctx, direction == CXEAC_IN ? STR_AC_SUFFIX_IN : STR_AC_SUFFIX_OUT);
  auto try_key = [&](const char* base, bool with_suffix) {
    // An empty base is skipped, since the suffix alone would otherwise be looked up as a key. A
    // key that is present with an empty value counts as not found, so the search goes on to the
    // next one.
    if (!*base) return false;
    char key[GATEWAY_ADDRESS_SIZE + 64];
    std::snprintf(key, sizeof key, "%s%s", base, with_suffix ? suffix : "");
    return CxeacFindListEntry(attr, key, value, size, sep, end, cp) == 1 && *value;
  };
  char gateway[GATEWAY_ADDRESS_SIZE] = "";
  // Without a configured gateway address, or when its conversion fails, the name stays empty and
  // both gateway lookups below are passed over.
  if (const uint16_t* g = ctx->state->config.gatewayAddress) {
    uint16_t in = CX_LEN_TO_NUL;
    uint16_t room = sizeof gateway - 1;
    if (QmxltW6ToNative(g, &in, gateway, &room) == 0)
      gateway[room < sizeof gateway ? room : sizeof gateway - 1] = '\0';
    else
      gateway[0] = '\0';
  }
  const char* internet = ac_text(ctx, STR_AC_KEY_INTERNET);
  // The most specific key comes first: the gateway's own address, then the general internet key,
  // each with the direction suffix before the bare form, and the plain access key last. The ||
  // chain stops at the first hit, so value holds that key's text.
  return try_key(gateway, true) || try_key(gateway, false) || try_key(internet, true) ||
         try_key(internet, false) || try_key(ac_text(ctx, STR_AC_KEY_ACCESS), false);
}

// Sources are tried from the most personal to the most general: the user's attribute, the post
// office group, the domain group, the default group. The first one found decides alone, and
// nothing is merged from the later ones.
QmRc resolve(CxeCtx* ctx, const CxeAddr* a, UserAccess* u, int direction) {
  const CxeAccessState& s = ctx->state->access;
  const bool in = direction == CXEAC_IN;
  // An attribute that has none of the wanted keys does not end the search; the groups below are
  // then tried.
  if (const char* attr = static_cast<const char*>(a->attributes[7]); attr && *attr) {
    char value[VALUE_SIZE];
    if (attribute_value(ctx, attr, direction, value, sizeof value)) return CxeacParseCXAccess(ctx, value, u);
  }
  char domain[CXEAC_NAME_SIZE];
  host8_of(a->domain, domain, sizeof domain);
  QmlstList* po_list = in ? s.poGroupsIn : s.poGroupsOut;
  // A post office group is looked up only when both names are present, because its key is made of
  // the two with the separator between them.
  if (po_list && QmlstCount(po_list) && *domain && a->postOffice && a->postOffice[0]) {
    char po[CXEAC_NAME_SIZE];
    host8_of(a->postOffice, po, sizeof po);
    char sep[8];
    native_to_host8(ac_text(ctx, STR_AC_PO_SEPARATOR), sep, sizeof sep);
    char key[3 * CXEAC_NAME_SIZE];
    std::snprintf(key, sizeof key, "%s%s%s", domain, sep, po);
    // No group under the combined key is no error: the domain alone is tried next.
    if (const AccessGroup* g = find_group(po_list, key)) return take_group(u, g);
  }
  QmlstList* domain_list = in ? s.domainGroupsIn : s.domainGroupsOut;
  if (domain_list && QmlstCount(domain_list) && *domain) {
    if (const AccessGroup* g = find_group(domain_list, domain)) return take_group(u, g);
  }
  return take_group(u, in ? &s.defaultGroupIn : &s.defaultGroupOut);
}

// One walk of the borrowed lists with the match slot: 1 matched, 0 not.
QmRc match_lists(CxeCtx* ctx, const char* address, QmlstList* lists, int* matched_r) {
  *matched_r = 0;
  // The outer list holds borrowed pointers to pattern lists, and each inner item holds a pointer
  // to one parsed pattern, hence the two levels of dereferencing. Items are released as soon as
  // they are reached, before their contents are used.
  for (void* it = QmlstFirst(lists); it; it = QmlstNext(lists, it)) {
    QmlstRelease(lists, it);
    QmlstList* patterns = *static_cast<QmlstList**>(it);
    for (void* p = QmlstFirst(patterns); p; p = QmlstNext(patterns, p)) {
      QmlstRelease(patterns, p);
      int match = 0;
      const QmRc rc = ctx->state->desc.MatchAddrPattern(ctx, address, *static_cast<void**>(p), &match);
      // A matcher error ends the walk with matched still 0, so callers must test the return code
      // before they trust the flag.
      if (rc) return rc;
      if (match) {
        *matched_r = 1;
        return 0;
      }
    }
  }
  return 0;
}

}  // namespace

QmRc CxeacGetUserAccess(CxeCtx* ctx, const CxeAddr* user, UserAccess* access_r, int direction) {
  if (!ctx || !ctx->state || !access_r) return CXE_ARGUMENT_ERROR;
  // With access control off the call succeeds without writing access_r, so a caller must have
  // given the structure usable values beforehand.
  if (!ctx->state->access.accessOn) return 0;
  // Any direction other than CXEAC_IN is handled as outgoing.
  if (direction != CXEAC_IN) direction = CXEAC_OUT;
  // Work is done on a local copy, so access_r is written only after everything has succeeded.
  UserAccess u;
  user_reset(&u);
  QmRc rc = 0;
  if (user) {
    rc = resolve(ctx, user, &u, direction);
  } else if (!ctx->msg.message) {
    rc = take_group(
        &u, direction == CXEAC_IN ? &ctx->state->access.defaultGroupIn : &ctx->state->access.defaultGroupOut);
  } else {
    // Only a record fetched here is freed here.
    CxeAddr sender;
    CxeAddrInit(&sender);
    rc = CxeGetSender(ctx, SENDER_WITH_ATTRIBUTES, nullptr, &sender, nullptr);
    if (rc == 0) rc = resolve(ctx, &sender, &u, direction);
    // The sender can be freed already here, because u keeps numbers and pointers to group lists
    // but nothing from the address record.
    CxeAddrFree(&sender);
  }
  if (rc) {
    // A failure can come after one group's lists were borrowed, so both are dropped before
    // returning.
    QmlstDestroy(&u.prohibitedLists);
    QmlstDestroy(&u.allowedLists);
    return rc;
  }
  destroy_empty(&u.prohibitedLists);
  destroy_empty(&u.allowedLists);
  *access_r = u;
  return 0;
}

QmRc CxeacRuleGenOk(CxeCtx* ctx, const UserAccess* access, int* ok_r) {
  if (!ctx || !ok_r || !access) return CXE_ARGUMENT_ERROR;
  *ok_r = 1;
  // The message is refused only when all the conditions hold: control is on, the level is not
  // full, the flag is not 1, and the message carries the field. Otherwise the answer stays 1.
  if (ctx->state->access.accessOn && access->level != CXEAC_LEVEL_FULL && access->ruleGenerated != 1 &&
      ctx->msg.message && QmfLocateField(FIELD_RULE_GENERATED, ctx->msg.message))
    *ok_r = 0;
  return 0;
}

QmRc CxeacReleaseUserAccess(CxeCtx* ctx, UserAccess* access) {
  if (!ctx || !ctx->state || !access) return CXE_ARGUMENT_ERROR;
  // The numbers go back to the outgoing default group's, whichever direction the access was
  // resolved for. Only the user's lists of pointers are destroyed.
  const AccessGroup& d = ctx->state->access.defaultGroupOut;
  access->level = d.level;
  access->ruleGenerated = d.ruleGenerated;
  access->maxSize = d.maxSize;
  QmlstDestroy(&access->prohibitedLists);
  QmlstDestroy(&access->allowedLists);
  return 0;
}

// A full level passes and a none level fails before any pattern is read. In between, the address
// must match an allowed pattern if there are any, and must then match no prohibited one. An
// address that matches both kinds is therefore refused.
QmRc CxeacCheckAddress(CxeCtx* ctx, const char* address, const UserAccess* access, int* ok_r) {
  if (!ctx || !ctx->state || !address || !access || !ok_r) return CXE_ARGUMENT_ERROR;
  *ok_r = 1;
  if (!ctx->state->access.accessOn || access->level == CXEAC_LEVEL_FULL) return 0;
  if (access->level == CXEAC_LEVEL_NONE) {
    *ok_r = 0;
    return 0;
  }
  int matched = 0;
  if (access->allowedLists) {
    const QmRc rc = match_lists(ctx, address, access->allowedLists, &matched);
    if (rc) return rc;  // unsupported patterns leave the address allowed
    if (!matched) {
      *ok_r = 0;
      return 0;
    }
  }
  if (access->prohibitedLists) {
    const QmRc rc = match_lists(ctx, address, access->prohibitedLists, &matched);
    if (rc) return rc;
    if (matched) *ok_r = 0;
  }
  return 0;
}

QmRc CxeacCheckAddressIn(CxeCtx* ctx, const CxeAddr* user, const char* address, uint32_t size, int* ok_r) {
  if (!ctx || !ctx->state || !address || !ok_r) return CXE_ARGUMENT_ERROR;
  *ok_r = 1;
  if (!ctx->state->access.accessOn) return 0;
  UserAccess u;
  // The reset matters for the failure path: CxeacGetUserAccess then leaves u untouched, and the
  // release below must find null lists.
  user_reset(&u);
  QmRc rc = CxeacGetUserAccess(ctx, user, &u, CXEAC_IN);
  if (rc == 0 && u.level != CXEAC_LEVEL_FULL) {
    // The limit itself is already too large: with maxSize 1000, 999 passes and 1000 is refused.
    // The cast turns -1 into 4294967295, which makes no limit work without a case of its own, and
    // a maxSize of 0 refuses every size.
    if (u.level != CXEAC_LEVEL_NONE && size < static_cast<uint32_t>(u.maxSize))
      rc = CxeacCheckAddress(ctx, address, &u, ok_r);
    else
      *ok_r = 0;
  }
  (void)CxeacReleaseUserAccess(ctx, &u);  // always 0 here
  return rc;
}

QmRc CxeacParseCXAccess(CxeCtx* ctx, const char* value, UserAccess* access) {
  const int32_t cp = ac_cp(ctx);
  const char* delimiters = ac_text(ctx, STR_AC_TOKEN_DELIMITERS);
  const char* cursor = value;
  char token[TOKEN_SIZE];
  // Tokens apply from left to right on top of each other. A group with size 500 followed by a size
  // token of 200 ends at 200 and keeps the group's patterns.
  while (CxeacNextToken(&cursor, delimiters, token, sizeof token, cp)) {
    // Keywords are tried before group names and match by their beginning, so a group whose name
    // starts with a keyword cannot be reached from here.
    if (!*token || CxacStrToUserAccess(ctx, access, token)) continue;
    char name[GROUP_KEY_SIZE];
    if (!native_to_host8(token, name, sizeof name)) continue;
    // A name that matches no group is passed over, and the remaining tokens still count.
    if (const AccessGroup* g = find_group(ctx->state->access.namedGroups, name))
      if (QmRc rc = take_group(access, g)) return rc;
  }
  return 0;
}

// Answers 1 when the token was a keyword and has been applied, 0 when the caller should try it as
// a group name.
int CxacStrToUserAccess(CxeCtx* ctx, UserAccess* access, const char* token) {
  if (ac_begins_any(ctx, token, {STR_AC_RULE, STR_AC_RULE_ALT, STR_AC_RULE_AUTO})) {
    access->ruleGenerated = ac_rule_value(ctx, token);
    access->level = CXEAC_LEVEL_LIMITED;
    return 1;
  }
  if (ac_begins(token, ac_text(ctx, STR_AC_FULL))) {
    access->level = CXEAC_LEVEL_FULL;
    access->ruleGenerated = 1;
    access->maxSize = -1;
    // Full access also undoes restrictions from earlier tokens. Only the borrowed lists go; the
    // groups keep their patterns.
    QmlstDestroy(&access->prohibitedLists);
    QmlstDestroy(&access->allowedLists);
    return 1;
  }
  if (ac_begins(token, ac_text(ctx, STR_AC_NONE))) {
    access->level = CXEAC_LEVEL_NONE;
    access->ruleGenerated = 0;
    access->maxSize = 0;
    return 1;
  }
  if (ac_begins_any(ctx, token, {STR_AC_SIZE, STR_AC_SIZE_ALT, STR_AC_SIZE_SHORT, STR_AC_SIZE_LIMIT})) {
    // Flag and patterns stay as earlier tokens left them, so a size token alone limits the size
    // and nothing else.
    access->level = CXEAC_LEVEL_LIMITED;
    access->maxSize = ac_size_value(ctx, token);
    return 1;
  }
  return 0;
}

QmRc CxacStrToAccessGroup(CxeCtx* ctx, AccessGroup* group, const char* line) {
  bool allowed = false;
  // Lines add up in the group, and the order of these tests matters because keywords match by
  // their beginning. A line that begins with both the none keyword and a prohibit keyword is taken
  // as none.
  if (ac_begins_any(ctx, line, {STR_AC_RULE, STR_AC_RULE_ALT, STR_AC_RULE_AUTO})) {
    group->ruleGenerated = ac_rule_value(ctx, line);
    group->level = CXEAC_LEVEL_LIMITED;
    return 0;
  }
  if (ac_begins_any(ctx, line, {STR_AC_ALLOW, STR_AC_ALLOW_PERMIT})) {
    allowed = true;
  } else if (ac_begins(line, ac_text(ctx, STR_AC_FULL))) {
    group->level = CXEAC_LEVEL_FULL;
    group->ruleGenerated = 1;
    group->maxSize = -1;
    // Here the group owns its patterns, so they are freed together with the lists, unlike in
    // CxacStrToUserAccess.
    ac_patterns_free(&group->prohibited);
    ac_patterns_free(&group->allowed);
    return 0;
  } else if (ac_begins(line, ac_text(ctx, STR_AC_NONE))) {
    group->level = CXEAC_LEVEL_NONE;
    group->ruleGenerated = 0;
    group->maxSize = 0;
    return 0;
  } else if (ac_begins_any(ctx, line, {STR_AC_PROHIBIT, STR_AC_PROHIBIT_DENY, STR_AC_PROHIBIT_NO})) {
    allowed = false;
  } else if (ac_begins_any(ctx, line, {STR_AC_SIZE, STR_AC_SIZE_ALT, STR_AC_SIZE_SHORT, STR_AC_SIZE_LIMIT})) {
    group->maxSize = ac_size_value(ctx, line);
    group->level = CXEAC_LEVEL_LIMITED;
    return 0;
  } else {
    // A line with no known keyword is ignored and is not an error.
    return 0;
  }
  // A pattern line: the keyword, then blanks, "=" and "-", then the pattern.
  const char* p = line;
  while (*p && !ac_blank(*p) && *p != '=' && *p != '-') ++p;
  while (*p && (ac_blank(*p) || *p == '=' || *p == '-')) ++p;
  char text[CXEAC_LINE_MAX + 1];
  std::strncpy(text, p, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  // Trailing blanks are cut off: "abc" followed by two blanks has n go from 5 to 3.
  size_t n = std::strlen(text);
  while (n && ac_blank(text[n - 1])) text[--n] = '\0';
  // A keyword without a pattern changes nothing, not even the level.
  if (!n) return 0;
  void* stored = nullptr;
  if (QmRc rc = ctx->state->desc.ParseAddrPattern(ctx, text, &stored)) return rc;
  QmlstList** list = allowed ? &group->allowed : &group->prohibited;
  void* item = nullptr;
  // The list is created with its first pattern. Until the append succeeds the parsed pattern
  // belongs to nobody else, so a failure frees it here and removes a list that was created but
  // stayed empty.
  if ((!*list && QmlstCreate(list, sizeof(void*)) != 0) || QmlstAppend(*list, &item) != 0) {
    if (stored) _QmmmFree(stored);
    destroy_empty(list);
    return CXE_OUT_OF_MEMORY;
  }
  *static_cast<void**>(item) = stored;
  QmlstRelease(*list, item);
  // The level is lowered last, once the pattern is stored. It must be limited, since a full level
  // makes CxeacCheckAddress skip the patterns.
  group->level = CXEAC_LEVEL_LIMITED;
  return 0;
}
