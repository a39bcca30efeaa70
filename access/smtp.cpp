// SMTP evaluation: address keys and pattern matching, the held lists of a
// user's classes and the per-class routine of the membership walk.
#include "access/smtp.h"

#include <cstring>

#include "access/addrsyntax.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// Index past a quoted string or backslash pair at i, or i.
size_t smtp_skip_atom(const char* t, size_t i) {
  // A backslash that ends the text counts as one character, so the index never passes the
  // terminator.
  if (t[i] == '\\') return t[i + 1] ? i + 2 : i + 1;
  if (t[i] != '"') return i;
  // Escaped characters inside the quotes are stepped over in pairs, so \" does not close the
  // string. In "a.b"@c with i = 0 the closing quote is at 4 and the result is 5. An unclosed
  // string ends at the terminator.
  size_t j = i + 1;
  while (t[j] && t[j] != '"') j += (t[j] == '\\' && t[j + 1]) ? 2 : 1;
  return t[j] ? j + 1 : j;
}

// The length test also serves the callers: once a has at least n characters, they may read a[n],
// which is at worst the terminator. n is passed on as 16 bits and has to fit in them.
bool smtp_equal_n(uint16_t collation, const char* a, const char* b, size_t n) {
  if (strlen(a) < n) return false;
  return QmS6Cmpcoll_N(a, b, static_cast<uint16_t>(n), collation, 2, CXAC_KIND_NATIVE) == 0;
}

// The create call reports success as QM_ARRAY_CREATED, which is turned into 0 here. The array
// works with a pointer to the context, so match_mode can be switched later, and the AccessLists
// must stay at its address while the arrays exist.
QmRc smtp_create_array(QmarrArray* array, AccessCompareContext* context) {
  QmRc rc = QmarrArrayCreate(array, sizeof(AccessListEntry), context, CxacListEntryCompare, CxacListEntryCompare,
                             nullptr);
  return rc == QM_ARRAY_CREATED ? 0 : rc;
}

// Sorting needs match_mode 0: with patterns, two different keys can compare as equal, which gives
// no usable order.
QmRc smtp_sort(AccessLists* lists) {
  lists->context.match_mode = 0;
  QmRc rc = QmarrSort(&lists->allowed);
  if (!rc) rc = QmarrSort(&lists->prohibited);
  return rc;
}

// The index of the first entry the key finds (exact or pattern search), or -1.
int64_t smtp_find(QmarrArray* array, const char* key) {
  // The probe borrows the key and is not freed. Whether the search is exact or by pattern depends
  // on the match_mode of the array's context at this moment, so callers set it beforehand.
  AccessListEntry probe{};
  probe.key = const_cast<char*>(key);
  uint32_t index = 0;
  if (QmarrFind(array, &probe, &index) != 0) return -1;
  return index;
}

// Frees the blocks through a copy of the entry and then drops the slot, which must not be read in
// between. Later entries move down, so loops that delete run from the end.
void smtp_delete_entry(QmarrArray* array, uint32_t index) {
  AccessListEntry e{};
  if (QmarrGet(array, index, &e) == 0) CxacFreeListEntry(&e);
  (void)QmarrDelete(array, index);  // the index was just read
}

}  // namespace

// On success the caller owns *key_r and frees it with _QmmmFree. A kind outside the three text
// kinds gives 0 with a null key, so success alone does not mean there is a key.
QmRc CxacAddressKey(uint8_t kind, const void* text, char** key_r) {
  if (!key_r) return CX_PARM_ERROR;
  *key_r = nullptr;
  if (!text) return CX_PARM_ERROR;
  void* native = nullptr;
  if (kind == CXAC_KIND_HOST8 || kind == CXAC_KIND_HOST16 || kind == CXAC_KIND_NATIVE) {
    if (QmRc rc = CxacConvertText(&native, CXAC_KIND_NATIVE, text, kind)) return rc;
  } else {
    return 0;
  }
  char* key = static_cast<char*>(native);
  AddressToRoute(key);
  // Both wildcard forms end as a leading dot, which CxacPatternMatch takes for a domain pattern.
  // "*.example.com" is moved left by one, 13 bytes with the terminator, and "*example.com" has its
  // star overwritten; both give ".example.com".
  if (key[0] == '*' && key[1] == '.') {
    memmove(key, key + 1, strlen(key));
  } else if (key[0] == '*') {
    key[0] = '.';
  }
  *key_r = key;
  return 0;
}

// A pattern of a dot and a domain matches only where it ends a host hop
// (followed by "!"), never at the end of the key, where the local part is:
// so ".example.com" matches "h.example.com!u" but not "evil.org!x.example.com".
int CxacPatternMatch(uint16_t collation, const char* key, const char* pattern) {
  if (!key || !pattern) return 0;
  const size_t n = strlen(pattern);
  // Without a leading dot the pattern must cover whole parts from the start: "example.com" matches
  // "example.com!u" but not "example.com.au!u", where a dot follows.
  if (pattern[0] != '.') {
    return smtp_equal_n(collation, key, pattern, n) && (key[n] == '\0' || key[n] == '!');
  }
  // Starts at 1 so that something must stand before the dot: ".example.com" does not match the key
  // ".example.com!u".
  for (size_t i = 1; key[i];) {
    size_t next = smtp_skip_atom(key, i);
    // Dots and "!" within quotes or after a backslash are text, not separators, so they are jumped
    // over.
    if (next != i) {
      i = next;
      continue;
    }
    // In "h.example.com!u" the dot is at 1 and the 12-character pattern ends at 13, where the "!"
    // is. In "evil.org!x.example.com" the dot at 10 leads to 22, the terminator, so it fails.
    if (key[i] == '.' && smtp_equal_n(collation, key + i, pattern, n) && key[i + n] == '!') return 1;
    ++i;
  }
  return 0;
}

QmRc CxacKeyCompare(uint32_t match_mode, uint16_t collation, const char* a, const char* b) {
  // In match mode a is the address and b the pattern, so the arguments cannot be swapped. In exact
  // mode null keys are equal to each other and sort behind the others.
  if (match_mode) {
    if (a && !b) return QM_CMP_EQUAL;  // a null pattern is "any"
  } else {
    if (!a && !b) return QM_CMP_EQUAL;
    if (a && !b) return QM_CMP_LESS;
    if (!a && b) return QM_CMP_GREATER;
  }
  // Reached with a null only in match mode, when there is no address to compare.
  if (!a || !b) return 0xA504;
  if (match_mode && CxacPatternMatch(collation, a, b)) return QM_CMP_EQUAL;
  int c = QmS6Cmpcoll_N(a, b, 0, collation, 0, CXAC_KIND_NATIVE);
  return c < 0 ? QM_CMP_LESS : c > 0 ? QM_CMP_GREATER : QM_CMP_EQUAL;
}

QmRc CxacListEntryCompare(void* context, const void* a, const void* b) {
  const auto* ctx = static_cast<const AccessCompareContext*>(context);
  return CxacKeyCompare(ctx->match_mode, ctx->collation, static_cast<const AccessListEntry*>(a)->key,
                        static_cast<const AccessListEntry*>(b)->key);
}

// Sender decides first, recipient breaks the tie. A side that stands for any name has a null key:
// it accepts whatever address it is matched with, and sorts last in exact mode.
QmRc CxacRelayPairCompare(void* context, const void* a, const void* b) {
  const auto* ctx = static_cast<const AccessCompareContext*>(context);
  const auto* x = static_cast<const RelayPair*>(a);
  const auto* y = static_cast<const RelayPair*>(b);
  QmRc c = CxacKeyCompare(ctx->match_mode, ctx->collation, x->sender_key, y->sender_key);
  if (c != QM_CMP_EQUAL) return c;
  return CxacKeyCompare(ctx->match_mode, ctx->collation, x->recipient_key, y->recipient_key);
}

// pair is overwritten without being freed, so it must not own anything yet. A null or "any" name
// leaves its key null, which the compare takes as matching every address. On failure the pair is
// emptied again.
QmRc CxacRelayPairKey(uint8_t kind, const void* sender, const void* recipient, RelayPair* pair) {
  *pair = RelayPair{};
  QmRc rc = CxacCopyText(kind, sender, &pair->sender);
  if (!rc) rc = CxacCopyText(kind, recipient, &pair->recipient);
  if (!rc && sender && !CxacIsAnyName(kind, sender)) rc = CxacAddressKey(kind, sender, &pair->sender_key);
  if (!rc && recipient && !CxacIsAnyName(kind, recipient))
    rc = CxacAddressKey(kind, recipient, &pair->recipient_key);
  if (rc) CxacFreeRelayPair(pair);
  return rc;
}

void CxacFreeRelayPair(RelayPair* pair) {
  _QmmmFree(pair->sender);
  _QmmmFree(pair->sender_key);
  _QmmmFree(pair->recipient);
  _QmmmFree(pair->recipient_key);
  *pair = RelayPair{};
}

// ---- lists ----

void CxacFreeListEntry(AccessListEntry* entry) {
  _QmmmFree(entry->text);
  _QmmmFree(entry->key);
  CxacFreeMembership(&entry->membership);
  *entry = AccessListEntry{};
}

// The entry goes to the end, so the array is unsorted until the next smtp_sort. After the insert
// the array owns text, key and membership; on a failure they are freed here.
QmRc CxacAddListEntry(QmarrArray* array, const void* text, const AccessMembership* m, AccessLists* lists) {
  AccessListEntry e{};
  QmRc rc = CxacCopyText(lists->context.kind, text, &e.text);
  if (!rc) rc = CxacAddressKey(lists->context.kind, text, &e.key);
  if (!rc) rc = CxacHoldMembership(&e.membership, m, lists->keep);
  if (!rc) rc = QmarrInsert(array, QmarrCount(array), &e);
  if (rc) CxacFreeListEntry(&e);
  return rc;
}

// Frees the old lists first, so they must be zeroed or in use before, and s and m must not point
// into them. After a failure the lists may be partly filled, and CxacFreeClassLists still releases
// them.
QmRc CxacInitClassLists(uint16_t collation, uint8_t kind, const SmtpSettings* s, uint32_t keep,
                        const AccessMembership* m, AccessLists* lists) {
  CxacFreeClassLists(lists);
  lists->context = AccessCompareContext{kind, collation, 0};
  lists->keep = keep;
  QmRc rc = CxacSmtpSettingsCopy(&lists->settings, s, 0);
  if (!rc) rc = CxacHoldMembership(&lists->membership, m, keep);
  lists->closed = 0;
  // level is the lowest precedence taken in so far. It starts at this class's and goes down as
  // weaker classes are merged, while lists->membership stays with the class that began the lists.
  lists->level = m->member.precedence;
  lists->held = 1;
  if (!rc) rc = smtp_create_array(&lists->allowed, &lists->context);
  if (!rc) rc = smtp_create_array(&lists->prohibited, &lists->context);
  for (uint16_t i = 0; !rc && i < s->allowed_count; ++i)
    rc = CxacAddListEntry(&lists->allowed, s->allowed[i], m, lists);
  for (uint16_t i = 0; !rc && i < s->prohibited_count; ++i)
    rc = CxacAddListEntry(&lists->prohibited, s->prohibited[i], m, lists);
  if (!rc) rc = smtp_sort(lists);
  return rc;
}

void CxacFreeClassLists(AccessLists* lists) {
  for (QmarrArray* a : {&lists->allowed, &lists->prohibited}) {
    // Entries own blocks that the array knows nothing of, so they are freed one by one before the
    // array itself.
    for (uint32_t i = QmarrCount(a); i > 0; --i) smtp_delete_entry(a, i - 1);
    QmarrFree(a);
  }
  CxacFreeMembership(&lists->membership);
  CxacSmtpSettingsReset(&lists->settings);
  lists->held = 0;
  lists->level = 0;
  lists->closed = 0;
}

int CxacTextInValues(uint16_t collation, uint8_t kind, const void* text, void* const* values, uint16_t count) {
  for (uint16_t i = 0; values && i < count; ++i)
    if (CxacCompareText(1, 0, collation, text, kind, values[i], kind) == 0) return 1;
  return 0;
}

// Exact search, so the arrays are sorted again after the entries that earlier calls appended. An
// address already allowed stays as it is.
QmRc CxacMergeListEntry(int allowed, const void* text, const AccessMembership* m, AccessLists* lists) {
  char* key = nullptr;
  if (QmRc rc = CxacAddressKey(lists->context.kind, text, &key)) return rc;
  QmRc rc = smtp_sort(lists);
  const uint16_t p = m->member.precedence;
  if (!rc && smtp_find(&lists->allowed, key) < 0) {
    int64_t hit = smtp_find(&lists->prohibited, key);
    if (hit >= 0) {
      AccessListEntry e{};
      rc = QmarrGet(&lists->prohibited, static_cast<uint32_t>(hit), &e);
      // At equal precedence allowing wins and the entry changes lists. A prohibition from another
      // precedence stays in force.
      if (!rc && allowed && e.membership.member.precedence == p) {
        smtp_delete_entry(&lists->prohibited, static_cast<uint32_t>(hit));
        rc = CxacAddListEntry(&lists->allowed, text, m, lists);
      }
    } else if (allowed) {
      rc = CxacAddListEntry(&lists->allowed, text, m, lists);
    } else if (lists->level != p) {
      // At the level already reached, an earlier class did not prohibit this address, so the new
      // one may not either. Below that level the prohibition is new and is added.
      rc = CxacAddListEntry(&lists->prohibited, text, m, lists);
    }
  }
  _QmmmFree(key);
  return rc;
}

// The other half of the equal-precedence rule: a prohibition at this level lasts only if the new
// class has it too. If one class at 5 prohibits x.com and y.com and the next at 5 only y.com,
// x.com goes.
QmRc CxacPruneLevelEntries(const SmtpSettings* s, uint16_t level, AccessLists* lists) {
  for (uint32_t i = QmarrCount(&lists->prohibited); i > 0; --i) {
    AccessListEntry e{};
    if (QmRc rc = QmarrGet(&lists->prohibited, i - 1, &e)) return rc;
    if (e.membership.member.precedence != level) continue;
    if (!CxacTextInValues(lists->context.collation, lists->context.kind, e.text, s->prohibited,
                          s->prohibited_count))
      smtp_delete_entry(&lists->prohibited, i - 1);
  }
  return 0;
}

// Allowed texts go first, so that one listed on both sides by the same class is found in allowed
// by the second loop and not prohibited. Pruning comes last, when the level's entries are
// complete.
QmRc CxacMergeClassLists(const SmtpSettings* s, const AccessMembership* m, AccessLists* lists) {
  QmRc rc = 0;
  for (uint16_t i = 0; !rc && i < s->allowed_count; ++i) rc = CxacMergeListEntry(1, s->allowed[i], m, lists);
  for (uint16_t i = 0; !rc && i < s->prohibited_count; ++i) rc = CxacMergeListEntry(0, s->prohibited[i], m, lists);
  if (!rc) rc = CxacPruneLevelEntries(s, m->member.precedence, lists);
  return rc;
}

void CxacFreeHeldClass(AccessHeldClass* held) {
  CxacFreeMembership(&held->membership);
  CxacSmtpSettingsReset(&held->settings);
}

// s and m must not point into held, which is freed first.
QmRc CxacHoldClass(AccessHeldClass* held, const SmtpSettings* s, const AccessMembership* m, uint32_t keep) {
  CxacFreeHeldClass(held);
  QmRc rc = CxacSmtpSettingsCopy(&held->settings, s, 0);
  if (!rc) rc = CxacHoldMembership(&held->membership, m, keep);
  return rc;
}

// ---- evaluation ----

QmRc CxacSetCheckAddress(AccessCheck* check, const char* address) {
  if (!check) return 0x8101;
  _QmmmFree(check->address);
  _QmmmFree(check->key);
  // Cleared before anything can fail, so that CxacFreeCheck does not free the old blocks twice. A
  // null address leaves the check without one, and CxacMatchAddress then does nothing.
  check->address = check->key = nullptr;
  CxacFreeMembership(&check->match);
  check->matched = 0;
  // list_kind is 0 for a hit in the allowed list, 1 for one in the prohibited list and 2 for none.
  check->list_kind = 2;
  check->match_level = 0;
  if (!address) return 0;
  void* copy = nullptr;
  if (QmRc rc = CxacCopyText(CXAC_KIND_NATIVE, address, &copy)) return rc;
  check->address = static_cast<char*>(copy);
  return CxacAddressKey(CXAC_KIND_NATIVE, address, &check->key);
}

QmRc CxacMatchAddress(AccessCheck* check) {
  if (!check || !check->address || !check->lists.held) return 0;
  AccessLists* lists = &check->lists;
  // Searches are linear scans, so a pattern that sorts away from the
  // address is found as well; the arrays are only ever sorted exactly.
  lists->context.match_mode = 1;
  // Each match starts afresh against the lists as they are now: a later class
  // of the same level may have taken an entry away again, and no result may
  // depend on the order of classes of equal precedence.
  CxacFreeMembership(&check->match);
  check->matched = 0;
  check->list_kind = 2;
  check->match_level = 0;
  QmRc rc = 0;
  {
    // The prohibited hit is recorded first and may be replaced below. The membership is copied,
    // because the entry can be deleted by a later merge while the check keeps its match.
    int64_t hit = smtp_find(&lists->prohibited, check->key);
    AccessListEntry e{};
    if (hit >= 0 && (rc = QmarrGet(&lists->prohibited, static_cast<uint32_t>(hit), &e)) == 0) {
      CxacFreeMembership(&check->match);
      rc = CxacHoldMembership(&check->match, &e.membership, check->keep);
      check->list_kind = 1;
      check->match_level = e.membership.member.precedence;
      check->matched = 1;
    }
  }
  int64_t hit = rc ? -1 : smtp_find(&lists->allowed, check->key);
  AccessListEntry e{};
  // Allowing overrides a prohibited hit of equal precedence: with both at 5 the address is
  // allowed, but a prohibition at 5 stands against an allowed entry at 3. With match_level still 0
  // the allowed hit is taken directly.
  if (hit >= 0 && (rc = QmarrGet(&lists->allowed, static_cast<uint32_t>(hit), &e)) == 0 && check->list_kind != 0 &&
      (check->match_level == 0 || check->match_level == e.membership.member.precedence)) {
    CxacFreeMembership(&check->match);
    rc = CxacHoldMembership(&check->match, &e.membership, check->keep);
    check->list_kind = 0;
    check->match_level = e.membership.member.precedence;
    check->matched = 1;
  }
  // Reached on errors too, so that the next exact search does not run with patterns on.
  lists->context.match_mode = 0;
  return rc;
}

// A matched entry outranks the default mode, which decides only when neither list had a hit. The
// later tests run while the result is still 0, so the first reason for refusal is the one
// reported.
AccessResult CxacCheckResult(const AccessCheck* check, uint32_t size_kb, int rule_generated) {
  if (!check) return 0x8101;
  AccessResult result = 0;
  if (check->matched) {
    result = check->list_kind != 0 ? ACCESS_PROHIBITED : ACCESS_ALLOWED;
  } else {
    result = check->lists.settings.default_mode != 0 ? ACCESS_DEFAULT_REFUSED : ACCESS_ALLOWED;
  }
  if (result == 0 && !check->rule.settings.rule_allowed && rule_generated) result = ACCESS_RULE_REFUSED;
  const SmtpSettings& size = check->size.settings;
  // Sizes stay 32-bit counts: a message of 64 MB or more is compared as it is.
  if (result == 0 && size.limit_on && size.limit_kb != 0 && size_kb >= size.limit_kb) result = ACCESS_TOO_LARGE;
  return result;
}

// Takes in one class and matches anew. A null m is the closing call, which uses the default
// settings. Returning 1 asks for an end, 0 for the next class; errors travel in check->error,
// where CxacEvalSmtpClasses picks them up.
QmRc CxacSmtpEvalClass(TmbDb* db, const AccessMembership* m, const void* default_settings, void* state) {
  auto* check = static_cast<AccessCheck*>(state);
  const auto* d = static_cast<const SmtpSettings*>(default_settings);
  const bool final = m == nullptr;
  AccessMembership builtin{};
  SmtpSettings read{};
  read.kind = CXAC_KIND_HOST16;
  const SmtpSettings* s = d;
  QmRc rc = 0;
  bool contribute = true;
  if (final) {
    builtin.kind = CXAC_KIND_HOST16;
    if (CxacInitDefaultMembership(&builtin)) return 1;  // no memory: the check keeps what it has
    m = &builtin;
  }
  const uint16_t p = m->member.precedence;
  // A match at 5 is not changed by a class at 3, so the evaluation can end. With deferred set it
  // goes on, and the lists, rule and size still take in the weaker classes.
  if (!final && check->match_level && p < check->match_level && check->matched && !check->deferred) return 1;
  if (!final) {
    CxacSmtpSettingsReset(&read);
    read.klass.kind = read.kind;
    rc = CxacCopyText(read.kind, m->klass.name, &read.klass.name);
    if (!rc) rc = CxacCopyText(read.kind, d->protocol, &read.protocol);
    if (!rc) rc = CxacMemoSmtpSettingsRead(check->memo, db, &read);
    if (cxac_is_end(rc)) {
      contribute = false;  // the class has no setting for the protocol
      rc = 0;
    } else if (rc) {
      // Any other store failure fails the whole check, never "allowed".
      check->error = rc;
      CxacSmtpSettingsReset(&read);
      return 1;
    }
    s = &read;
  }
  // A class without a default mode is left out altogether; its lists, rule setting and size limit
  // do not count either.
  if (contribute && s->default_mode == CXAC_NO_SETTING) contribute = false;
  AccessLists* lists = &check->lists;
  bool stop = false;
  // The first class that contributes supplies lists, rule and size together; later ones can only
  // adjust them.
  if (contribute && !lists->held) {
    rc = CxacInitClassLists(check->collation, check->kind, s, check->keep, m, lists);
    if (!rc) rc = CxacHoldClass(&check->rule, s, m, check->keep);
    if (!rc) rc = CxacHoldClass(&check->size, s, m, check->keep);
  } else if (contribute) {
    // Rule and size yield only to a class of equal precedence that is more generous: mail by rule
    // allowed instead of refused, no limit instead of a limit, or 800 KB instead of 500. A weaker
    // class leaves them as they are.
    if (p == check->rule.membership.member.precedence && s->rule_allowed && !check->rule.settings.rule_allowed)
      rc = CxacHoldClass(&check->rule, s, m, check->keep);
    const SmtpSettings& held = check->size.settings;
    if (!rc && p == check->size.membership.member.precedence &&
        ((!s->limit_on && held.limit_on) || (s->limit_on && held.limit_on && s->limit_kb > held.limit_kb)))
      rc = CxacHoldClass(&check->size, s, m, check->keep);
    const uint16_t list_mode = lists->settings.default_mode;
    // Of two equal classes, the one that allows by default wins over the one that refuses by
    // default, and the lists start again from it alone.
    if (!rc && p == lists->membership.member.precedence && list_mode == 1 && s->default_mode == 0) {
      rc = CxacInitClassLists(check->collation, check->kind, s, check->keep, m, lists);
    } else if (!rc) {
      const bool same = s->default_mode == list_mode;
      // Lists are merged only between classes of the same default mode, since their entries are
      // exceptions to that mode. This must run before level is lowered, because CxacMergeListEntry
      // compares level with the new precedence.
      if (lists->level >= p && same) rc = CxacMergeClassLists(s, m, lists);
      if (!rc && lists->level == p) {
        if (same && s->default_mode == 0) lists->closed = 0;
        // Happens when lists begun by a refusing class at 7 have come down to level 5 and a class
        // at 5 allows by default. The entries gathered at 5 are dropped, those from 7 stay, and
        // closed makes the next weaker class end the evaluation.
        if (!same && s->default_mode == 0) {
          lists->closed = 1;
          for (QmarrArray* a : {&lists->allowed, &lists->prohibited}) {
            for (uint32_t i = QmarrCount(a); i > 0; --i) {
              AccessListEntry e{};
              if (QmarrGet(a, i - 1, &e) == 0 && e.membership.member.precedence == p) smtp_delete_entry(a, i - 1);
            }
          }
        }
      } else if (!rc && lists->level > p) {
        // Lists that allow by default end at the first weaker class that refuses by default.
        if (lists->closed || (!same && list_mode == 0)) {
          stop = true;
        } else {
          // A refusing list that meets a weaker allowing class keeps its own mode, but is closed
          // to the levels below that class.
          lists->closed = same ? 0 : 1;
          lists->level = p;
        }
      }
    }
  }
  // Matching after each class lets the precedence test at the top end the evaluation early. When
  // stopped, the previous match stands.
  if (!stop && !rc) rc = CxacMatchAddress(check);
  CxacSmtpSettingsReset(&read);
  CxacFreeMembership(&builtin);
  if (rc) check->error = rc;  // memory or store trouble: fail closed
  if (stop || rc) return 1;
  return final ? 1 : 0;
}

// Also used for a half-filled check. The caller's pointer is set to null, so a second call does
// nothing.
void CxacFreeCheck(AccessCheck** check) {
  if (!check || !*check) return;
  AccessCheck* c = *check;
  _QmmmFree(c->address);
  _QmmmFree(c->key);
  CxacFreeMembership(&c->match);
  CxacFreeClassLists(&c->lists);
  CxacFreeHeldClass(&c->rule);
  CxacFreeHeldClass(&c->size);
  _QmmmFree(c);
  *check = nullptr;
}

// On success the caller owns *check_r and releases it with CxacFreeCheck; on failure it stays
// null. Without an address the lists are still gathered, and one can be set and matched later.
QmRc CxacEvalSmtpClasses(QmdsAB ab, TmbDb* db, const SmtpCache* cache, uint16_t type, const uint16_t* domain,
                         const uint16_t* post_office, const uint16_t* user, const char* address, int direction,
                         uint32_t deferred, uint32_t keep, AccessCheck** check_r) {
  if (!check_r) return CX_PARM_ERROR;
  *check_r = nullptr;
  if (type == ACCESS_MEMBER_SYSTEM) return CX_PARM_ERROR;
  auto* check = static_cast<AccessCheck*>(_QmmmAllocLocked(sizeof(AccessCheck)));
  if (!check) return 0x8101;
  check->kind = CXAC_KIND_HOST16;
  check->deferred = deferred;
  check->keep = keep;
  check->list_kind = 2;
  // The three default modes start as "no setting", so a check to which no class contributed does
  // not look as if one had chosen a mode.
  check->lists.settings.default_mode = CXAC_NO_SETTING;
  check->rule.settings.default_mode = CXAC_NO_SETTING;
  check->size.settings.default_mode = CXAC_NO_SETTING;
  QmRc rc = address ? CxacSetCheckAddress(check, address) : 0;
  if (!rc && !cache) rc = 0x8101;
  if (!rc) {
    check->collation = cache->collation;
    const SmtpSettings* d = direction ? &cache->in_default : &cache->out_default;
    check->memo = CxacMemoForCheck(cache->memo, db);
    rc =
        CxacWalkMembershipsKept(ab, db, check->memo, type, domain, post_office, user, d, CxacSmtpEvalClass, check);
    check->memo = nullptr;  // the check outlives the semaphore; the memo does not go with it
  }
  // The walk can end with 0 although a class failed, because the callback reports through
  // check->error. Without this line such a check would be handed out as good.
  if (!rc) rc = check->error;
  if (rc) {
    CxacFreeCheck(&check);
    return rc;
  }
  *check_r = check;
  return 0;
}
