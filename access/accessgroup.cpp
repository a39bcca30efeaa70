// The access-group file: its text operations, the reader that builds the
// groups at start-up, and their release.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "access/accessgroup.h"
#include "access/accessgroup_private.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/dbcs.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "tolvane_strings.h"

namespace {

constexpr const char* ACCESS_FILE = "access.cfg";
// As large as the line buffer in read_file, terminator included, so a whole line or any field cut
// from it fits. The unbounded copies in section depend on this.
constexpr size_t FIELD_MAX = CXEAC_LINE_MAX + 1;

char* skip_blanks(char* p) {
  while (*p && ac_blank(*p)) ++p;
  return p;
}

// Cuts trailing blanks without splitting a double-byte character: only a
// blank that is itself a whole character is cut.
void cut_trailing(char* text, int32_t cp) {
  // The scan runs forward because a byte seen from the end could be the second half of a
  // double-byte character. For "ab  " the mark stops after b; for a text of blanks it stays null
  // and the text becomes empty.
  char* end = nullptr;  // just after the last non-blank character
  for (char* p = text; *p;) {
    char* next = const_cast<char*>(CxeDbcsNextChar(p, cp));
    if (!(next == p + 1 && ac_blank(*p))) end = next;
    p = next;
  }
  if (end)
    *end = '\0';
  else
    *text = '\0';
}

// Copies at most size - 1 bytes of whole characters.
void copy_chars(char* out, size_t size, const char* from, const char* to, int32_t cp) {
  size_t n = 0;
  for (const char* p = from; p < to && *p;) {
    const char* next = CxeDbcsNextChar(p, cp);
    const size_t len = static_cast<size_t>(next - p);
    // A character that does not fit whole ends the copy. With size 4 and two-byte characters, one
    // is copied and a byte stays unused, since a second would need 5 bytes with the terminator.
    if (n + len + 1 > size) break;
    std::memcpy(out + n, p, len);
    n += len;
    p = next;
  }
  if (size) out[n] = '\0';
}

// The first character of `p` that is in `set` (single-byte characters only),
// or the terminator.
const char* find_any(const char* p, const char* set, int32_t cp) {
  for (; *p; p = CxeDbcsNextChar(p, cp)) {
    if (CxeDbcsNextChar(p, cp) == p + 1 && std::strchr(set, *p)) return p;
  }
  return p;
}

bool host8_name(const char* native, char* out, size_t size) {
  uint16_t in = CX_LEN_TO_NUL;
  // Goes in as the room available and comes back as the length written, which places the
  // terminator; one byte is held back for it.
  uint16_t room = static_cast<uint16_t>(size - 1);
  if (QmxltNativeTo6(native, &in, reinterpret_cast<uint8_t*>(out), &room) != 0) return false;
  out[room < size ? room : size - 1] = '\0';
  return true;
}

// Parsing state carried from line to line: entry lines change whichever group the latest header
// selected.
struct Reader {
  CxeCtx* ctx;
  int32_t cp;
  AccessGroup* current;
  QmlstList* currentList;  // the list holding `current` (null for a default)
};

// A list item stays held from its append until the next header or the end of the file, because the
// entry lines in between write into it. The default groups live in the state and need no release.
void release_current(Reader* r) {
  if (r->currentList && r->current) QmlstRelease(r->currentList, r->current);
  r->currentList = nullptr;
}

// A header line: the group it opens becomes the current one.
QmRc section(Reader* r, const char* line) {
  CxeAccessState& a = r->ctx->state->access;
  release_current(r);
  char copy[FIELD_MAX];
  char first[FIELD_MAX];
  char second[FIELD_MAX];
  char marker[FIELD_MAX];
  // Each field is taken from its own copy, since a field's end is written
  // into the line it was taken from.
  std::strcpy(copy, line);
  CxeacDelimField(copy, ac_text(r->ctx, STR_AC_FIELD_FIRST), first, sizeof first, r->cp);
  std::strcpy(copy, line);
  CxeacDelimField(copy, ac_text(r->ctx, STR_AC_FIELD_SECTION), second, sizeof second, r->cp);
  // Anything that does not begin with the inbound keyword counts as outbound. Named groups have no
  // direction, so for them this value is not used.
  const bool inbound = ac_begins(first, ac_text(r->ctx, STR_AC_INBOUND));
  auto same = [&](uint32_t entry) { return *second && strcasecmp(second, ac_text(r->ctx, entry)) == 0; };
  // A default header selects the existing group without resetting it, so a second such header adds
  // to what the first one set.
  if (same(STR_AC_DEFAULT) || same(STR_AC_DEFAULTS)) {
    r->current = inbound ? &a.defaultGroupIn : &a.defaultGroupOut;
    return 0;
  }
  QmlstList** list = nullptr;
  const char* name = second;
  if (same(STR_AC_NAMED) || same(STR_AC_NAMED_ALT)) {
    list = &a.namedGroups;
    // For a named group the second field only tells the kind; the name stands in the first field,
    // where the other headers have the direction.
    name = first;
  } else {
    std::strcpy(copy, line);
    CxeacDelimField(copy, ac_text(r->ctx, STR_AC_FIELD_PO), marker, sizeof marker, r->cp);
    if (*marker) {
      list = inbound ? &a.poGroupsIn : &a.poGroupsOut;
    } else {
      list = inbound ? &a.domainGroupsIn : &a.domainGroupsOut;
      if (ac_begins(second, ac_text(r->ctx, STR_AC_PO_SEPARATOR)) && *second) {
        char* last = const_cast<char*>(CxeDbcsPrevChar(second, second + std::strlen(second), r->cp));
        *last = '\0';
      }
    }
  }
  // Lists are made when their first group appears, so a null list means that the file has no group
  // of that kind. Each header appends a new group, even when the name was seen before.
  if (!*list && QmlstCreate(list, sizeof(AccessGroup)) != 0) return CXE_OUT_OF_MEMORY;
  void* item = nullptr;
  if (QmlstAppend(*list, &item) != 0) return CXE_OUT_OF_MEMORY;
  auto* g = static_cast<AccessGroup*>(item);
  ac_group_reset(g);
  // A name that cannot be converted leaves the group unnamed but still current, so its entries do
  // not spill into the group before it.
  if (!host8_name(name, g->name, sizeof g->name)) g->name[0] = '\0';
  r->current = g;
  r->currentList = *list;
  return 0;
}

QmRc read_file(Reader* r, QmioFile* file) {
  CxeCtx* ctx = r->ctx;
  char buffer[CXEAC_LINE_MAX + 1];
  for (;;) {
    QmRc rc = 0;
    // End of file is the normal way out and becomes 0; any other read code stops the start-up in
    // CxeacInit.
    if (!CxeacReadLine(buffer, sizeof buffer, file, &rc)) return rc == QM_EOF ? QmRc{0} : rc;
    char* line = skip_blanks(buffer);
    if (!*line) continue;
    const char* comments = ac_text(ctx, STR_AC_COMMENT);
    if (CxeDbcsNextChar(line, r->cp) == line + 1 && *comments && std::strchr(comments, *line)) continue;
    if (ac_begins(line, ac_text(ctx, STR_AC_SECTION))) {
      if (QmRc s = section(r, line)) return s;
      continue;
    }
    if (ac_begins(line, ac_text(ctx, STR_AC_SWITCH))) {
      char value[FIELD_MAX];
      CxeacDelimField(line, ac_text(ctx, STR_AC_FIELD_VALUE), value, sizeof value, r->cp);
      // Access is switched off only by a negative word; a missing or unknown value switches it on.
      // The last such line in the file wins, and the current group stays current.
      ctx->state->access.accessOn =
          ac_begins_any(ctx, value, {STR_AC_NEGATIVE, STR_AC_PROHIBIT_NO, STR_AC_NEGATIVE_FALSE}) ? 0 : 1;
      continue;
    }
    (void)CxacStrToAccessGroup(ctx, r->current, line);  // a line the group cannot take is skipped
  }
}

void list_groups_free(QmlstList** list) {
  if (!*list) return;
  for (void* it = QmlstFirst(*list); it; it = QmlstNext(*list, it)) {
    auto* g = static_cast<AccessGroup*>(it);
    // The group owns its patterns, so they are freed while the item holding their lists still
    // exists.
    ac_patterns_free(&g->prohibited);
    ac_patterns_free(&g->allowed);
    QmlstRelease(*list, it);
  }
  QmlstDestroy(list);
}

}  // namespace

// Answers an empty text for a missing entry, so callers need no null test; ac_begins then matches
// nothing for that keyword.
const char* ac_text(CxeCtx* ctx, uint32_t entry) {
  const char* t = cxe_string(ctx->state->strings, entry);
  return t ? t : "";
}

int32_t ac_cp(CxeCtx* ctx) {
  const CxeStringTable* t = ctx->state->strings;
  return t && t->dbcs ? t->language : 0;
}

// The cast is needed because isspace is undefined for negative values, which native bytes above
// 127 have where char is signed.
bool ac_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A prefix test that ignores case: keyword "no" also accepts "None". An empty keyword is refused,
// since it would otherwise match every line.
bool ac_begins(const char* text, const char* keyword) {
  const size_t n = std::strlen(keyword);
  return n > 0 && strncasecmp(text, keyword, n) == 0;
}

bool ac_begins_any(CxeCtx* ctx, const char* text, std::initializer_list<uint32_t> entries) {
  for (uint32_t e : entries)
    if (ac_begins(text, ac_text(ctx, e))) return true;
  return false;
}

// Gives full rights without limits. The list pointers are overwritten, not freed, so call it only
// on a group that owns no patterns; the name is left to the caller.
void ac_group_reset(AccessGroup* g) {
  g->level = CXEAC_LEVEL_FULL;
  g->ruleGenerated = 1;
  g->maxSize = -1;
  g->prohibited = nullptr;
  g->allowed = nullptr;
}

void ac_patterns_free(QmlstList** list) {
  if (!*list) return;
  for (void* it = QmlstFirst(*list); it; it = QmlstNext(*list, it)) {
    void** stored = static_cast<void**>(it);
    if (*stored) _QmmmFree(*stored);
    *stored = nullptr;
    QmlstRelease(*list, it);
  }
  QmlstDestroy(list);
}

namespace {

// The value after a keyword, taken from a copy so the line stays whole.
void keyword_value(CxeCtx* ctx, const char* line, char* value, size_t size) {
  char copy[FIELD_MAX];
  std::strncpy(copy, line, sizeof copy - 1);
  copy[sizeof copy - 1] = '\0';
  CxeacDelimField(copy, ac_text(ctx, STR_AC_FIELD_VALUE), value, size, ac_cp(ctx));
}

}  // namespace

// Only a prohibiting or negative word gives 0; a missing value gives 1, so the rule-generated flag
// stays on unless it is refused outright.
uint32_t ac_rule_value(CxeCtx* ctx, const char* line) {
  char value[FIELD_MAX];
  keyword_value(ctx, line, value, sizeof value);
  return ac_begins_any(
             ctx, value,
             {STR_AC_PROHIBIT, STR_AC_PROHIBIT_DENY, STR_AC_PROHIBIT_NO, STR_AC_NEGATIVE_FALSE, STR_AC_NEGATIVE})
             ? 0
             : 1;
}

int32_t ac_size_value(CxeCtx* ctx, const char* line) {
  char value[FIELD_MAX];
  keyword_value(ctx, line, value, sizeof value);
  // Wraps as the stored 32-bit word does: -1 (or 4294967295) is no limit.
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(value, nullptr, 10)));
}

// Reads a whole buffer, looks for the line end, then seeks back to just after it. From position
// 100, "ab", CR, LF, "cd" gives end 2 and next 4, so the next call starts at 104. Without a line
// end the position moves past all bytes read, and an overlong line continues in the next call.
char* CxeacReadLine(char* buffer, size_t size, QmioFile* file, QmRc* rc_r) {
  *rc_r = 0;
  if (size <= 1) {
    if (size) buffer[0] = '\0';
    return buffer;
  }
  const int64_t start = file->pos;
  uint32_t got = 0;
  const QmRc rc = QmioRead(file, -1, static_cast<uint32_t>(size - 1), buffer, &got);
  // End of file together with some bytes is a last line without a line end and is still delivered;
  // the following call then reports the end.
  if (rc != 0 && !(rc == QM_EOF && got > 0)) {
    *rc_r = rc;
    return nullptr;
  }
  buffer[got] = '\0';
  uint32_t end = 0;
  while (end < got && buffer[end] != '\r' && buffer[end] != '\n') ++end;
  uint32_t next = got;
  if (end < got) {
    next = end + 1;
    // CR LF and LF CR are one line end each. A partner beyond the buffer is
    // seen as the next line's first byte and gives an empty line.
    if (next < got && (buffer[next] == '\r' || buffer[next] == '\n') && buffer[next] != buffer[end]) ++next;
    buffer[end] = '\0';
  }
  if (QmRc s = QmioSeek(file, start + next, QMIO_FROM_START)) {
    *rc_r = s;
    return nullptr;
  }
  return buffer;
}

// Blanks and delimiters before a token are skipped together, so empty items vanish: "a, ,b" split
// at commas gives "a" and then "b". A token too long for the buffer is cut, but the cursor still
// moves past all of it.
int CxeacNextToken(const char** cursor, const char* delimiters, char* token_r, size_t size, int32_t cp) {
  if (size) token_r[0] = '\0';
  if (!cursor || !*cursor || !**cursor || !delimiters || !*delimiters) return 0;
  const char* p = *cursor;
  while (*p && (ac_blank(*p) || std::strchr(delimiters, *p)) && CxeDbcsNextChar(p, cp) == p + 1) ++p;
  if (!*p) {
    *cursor = p;
    return 0;
  }
  const char* end = find_any(p, delimiters, cp);
  copy_chars(token_r, size, p, end, cp);
  cut_trailing(token_r, cp);
  *cursor = *end ? end + 1 : end;
  return 1;
}

// With delims "2:=;" the start set is ":=" and the end set is ";", so "size = 500 ; x" gives "500"
// and the line is cut at the semicolon. A malformed selector or a missing start delimiter gives an
// empty field and leaves the line whole.
void CxeacDelimField(char* line, const char* delims, char* field_r, size_t size, int32_t cp) {
  if (size) field_r[0] = '\0';
  if (!delims || !std::isdigit(static_cast<unsigned char>(delims[0]))) return;
  const size_t n = static_cast<size_t>(delims[0] - '0');
  if (std::strlen(delims + 1) < n) return;
  const std::string starts(delims + 1, n);
  const char* ends = delims + 1 + n;
  if (starts.empty()) return;
  char* p = const_cast<char*>(find_any(line, starts.c_str(), cp));
  if (!*p) return;
  p = skip_blanks(p + 1);
  char* end = const_cast<char*>(find_any(p, ends, cp));
  *end = '\0';
  copy_chars(field_r, size, p, end, cp);
  cut_trailing(field_r, cp);
}

// Looking for "b" in "A=1;B=2" with '=' and ';' passes over the first item and returns "2". The
// first matching key wins.
int CxeacFindListEntry(const char* text, const char* key, char* value_r, size_t value_size, char key_sep,
                       char item_end, int32_t cp) {
  if (value_size) value_r[0] = '\0';
  if (!text || !key) return 0;
  const char sep[2] = {key_sep, '\0'};
  const char end[2] = {item_end, '\0'};
  const char* p = text;
  while (*p) {
    while (*p && ac_blank(*p)) ++p;
    if (!*p) break;
    const char* key_end = find_any(p, sep, cp);
    // Item keys are compared by at most their first 64 bytes.
    char item_key[65];
    copy_chars(item_key, sizeof item_key, p, key_end, cp);
    cut_trailing(item_key, cp);
    // An item without its separator has no value; it ends at the item end.
    const char* v = *key_end ? key_end + 1 : key_end;
    while (*v && ac_blank(*v)) ++v;
    const char* v_end = find_any(v, end, cp);
    if (*key_end && find_any(p, end, cp) < key_end) v_end = v = find_any(p, end, cp);
    if (strcasecmp(item_key, key) == 0) {
      copy_chars(value_r, value_size, v, v_end, cp);
      cut_trailing(value_r, cp);
      return 1;
    }
    p = *v_end ? v_end + 1 : v_end;
  }
  return 0;
}

QmRc CxeacInit(CxeCtx* ctx) {
  if (!ctx || !ctx->state) return CXE_ARGUMENT_ERROR;
  CxeState* s = ctx->state;
  CxeAccessState& a = s->access;
  // Everything is set before the first early return, so CxeacQuit finds valid pointers whatever
  // happens later. Earlier lists are overwritten here, so they must already have been freed.
  a.accessOn = 1;
  ac_group_reset(&a.defaultGroupOut);
  ac_group_reset(&a.defaultGroupIn);
  a.defaultGroupOut.name[0] = a.defaultGroupIn.name[0] = '\0';
  a.domainGroupsOut = a.domainGroupsIn = a.poGroupsOut = a.poGroupsIn = a.namedGroups = nullptr;
  if (!s->paths.homeDir || !s->paths.homeDir[0]) return CXE_OUT_OF_MEMORY;
  char path[QMIO_PATH_MAX];
  if (QmioPathModify(path, s->paths.homeDir, nullptr, ACCESS_FILE) != 0) return CXE_OUT_OF_MEMORY;
  // Only a definite "not found" counts as having no file; any other answer goes on to the open,
  // whose error is then reported.
  if (QmioExist(path) == QM_NOT_FOUND) return 0;
  QmioFile file{};
  QmRc rc = QmioOpen(path, 0x21, &file);
  if (rc == 0) {
    // Entry lines before the first header go to the outbound default group.
    Reader r{ctx, ac_cp(ctx), &a.defaultGroupOut, nullptr};
    rc = read_file(&r, &file);
    release_current(&r);
    (void)QmioClose(&file);  // read only: nothing to lose
  }
  if (rc) {
    // Patterns read so far would stand without the later ones: no start.
    (void)CxeLogMsg(ctx, 4, ac_text(ctx, STR_AC_READ_FAILED), path, static_cast<uint32_t>(rc));
    (void)CxeacQuit(ctx);  // always 0 with a ctx
  }
  return rc;
}

// The two default groups are part of the state, so only their patterns are freed, while the five
// lists go with their items. Levels, flags and limits of the default groups keep their values.
QmRc CxeacQuit(CxeCtx* ctx) {
  if (!ctx || !ctx->state) return CXE_ARGUMENT_ERROR;
  CxeAccessState& a = ctx->state->access;
  ac_patterns_free(&a.defaultGroupOut.prohibited);
  ac_patterns_free(&a.defaultGroupOut.allowed);
  ac_patterns_free(&a.defaultGroupIn.prohibited);
  ac_patterns_free(&a.defaultGroupIn.allowed);
  for (QmlstList** l : {&a.domainGroupsOut, &a.domainGroupsIn, &a.poGroupsOut, &a.poGroupsIn, &a.namedGroups})
    list_groups_free(l);
  return 0;
}
