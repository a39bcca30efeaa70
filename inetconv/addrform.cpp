// The local-part escapes, their decoding and the address-text appenders.
#include "inetconv/addrform.h"

#include <cstring>
#include <string>
#include <vector>

#include "access/addrsyntax.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/addrfind.h"
#include "hostmsg/dirread.h"
#include "inetconv/agent.h"
#include "inetconv/charset_multi.h"
#include "inetconv/charset_out.h"
#include "inetconv/charset_single.h"
#include "inetconv/charset_table.h"

namespace {

// Turns 16-bit address texts into the local part and host of an Internet mail address, and turns
// escaped local parts back into 16-bit text. TransformSendAddrToSmtp drives the sending side:
// AddressKind decides how much of domain, post office and user must appear, then the append
// helpers build the text in one caller buffer. Those helpers find the end of the text themselves,
// and their capacity bounds the whole text without its terminator, so the buffer needs one byte
// more. AddressKind must run before AppendLocalUser, because it may remove the name slots that
// AppendLocalUser would otherwise print. Directory answers are kept per directory generation, so
// repeated sends can skip the search.
constexpr char SPECIALS[] = "#(),/:=\\_";

// Zero is refused before strchr, which would otherwise match the terminator of SPECIALS and index
// one past BY_SPECIAL.
char letter_of(uint16_t ch) {
  const char* at = ch && ch < 0x80 ? std::strchr(SPECIALS, static_cast<char>(ch)) : nullptr;
  if (!at) return 0;
  // Parallel to SPECIALS: the letter at an index belongs to the character at the same index, so
  // ':' at index 5 gives 'c'. special_of is the inverse and has to change together with both
  // tables.
  static constexpr char BY_SPECIAL[] = {'h', 'l', 'r', 'm', 's', 'c', 'e', 'b', 'u'};
  return BY_SPECIAL[at - SPECIALS];
}

uint16_t special_of(char letter) {
  switch (letter) {
    case 'b':
      return '\\';
    case 'c':
      return ':';
    case 'e':
      return '=';
    case 'h':
      return '#';
    case 'l':
      return '(';
    case 'm':
      return ',';
    case 'r':
      return ')';
    case 's':
      return '/';
    case 'u':
      return '_';
    default:
      return 0;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-digit, the terminating NUL included, which lets HexWordToChar stop at the
// end of a short string.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Meant for units up to 0xFF; EncodeLocalChars takes larger ones first, so the cast loses nothing
// and three decimal digits suffice.
bool needs_decimal(uint16_t ch) {
  return ch < 0x20 || ch >= 0x7F || std::strchr("\";<>@[]", static_cast<char>(ch)) != nullptr;
}

}  // namespace

// Writes each unit as one piece of at most five bytes, and the pieces are chosen so that
// DecodeLocalChars can undo them. With keep 0, "a_b c" becomes "a#u#b_c" and a double quote
// becomes "#034#". With keep set, units up to 0xFF pass unchanged, for text that is quoted
// afterwards. A null text gives an empty string.
int EncodeLocalChars(char* out, const uint16_t* text, size_t capacity, int keep) {
  static const char HEX[] = "0123456789ABCDEF";
  size_t used = 0;
  int rc = ADDR_FORM_OK;
  for (; text && *text; ++text) {
    const uint16_t ch = *text;
    char piece[8];
    size_t n = 0;
    // This form has no closing '#': unit 0x0416 becomes "#0416", always four digits, and the
    // decoder relies on that fixed length.
    if (ch > 0xFF) {
      piece[n++] = '#';
      for (int shift = 12; shift >= 0; shift -= 4) piece[n++] = HEX[(ch >> shift) & 0xF];
    } else if (keep) {
      piece[n++] = static_cast<char>(ch);
    } else if (ch == ' ') {
      // A blank takes the underscore, so a real underscore has to go through letter_of as "#u#" to
      // stay distinct.
      piece[n++] = '_';
    } else if (char letter = letter_of(ch)) {
      piece[n++] = '#';
      piece[n++] = letter;
      piece[n++] = '#';
    } else if (needs_decimal(ch)) {
      piece[n++] = '#';
      piece[n++] = static_cast<char>('0' + ch / 100);
      piece[n++] = static_cast<char>('0' + ch / 10 % 10);
      piece[n++] = static_cast<char>('0' + ch % 10);
      piece[n++] = '#';
    } else {
      piece[n++] = static_cast<char>(ch);
    }
    // A piece goes in whole or not at all, so a text cut here never ends inside an escape.
    if (used + n > capacity) {
      rc = ADDR_FORM_TOO_LONG;
      break;
    }
    std::memcpy(out + used, piece, n);
    used += n;
  }
  out[used] = 0;
  return rc;
}

// Tries the escapes in the order letter, decimal, hex; a '#' that starts none of them is copied as
// it stands. Each pass consumes at least one byte and writes one unit, so out needs room for
// strlen(p) + 1 units. A null p gives an empty text.
void DecodeLocalChars(uint16_t* out, const char* p, int keep_underscore) {
  size_t n = 0;
  while (p && *p) {
    if (p[0] == '#') {
      if (p[1] && special_of(p[1]) && p[2] == '#') {
        out[n++] = special_of(p[1]);
        p += 3;
        continue;
      }
      if (is_digit(p[1]) && is_digit(p[2]) && is_digit(p[3]) && p[4] == '#') {
        // Values above 255 wrap: "#300#" gives 44.
        out[n++] = static_cast<uint16_t>(((p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0')) % 256);
        p += 5;
        continue;
      }
      // The fifth character counts the "#" as the first.
      uint16_t ch = 0;
      // The tests on p[1] to p[3] run left to right and stop at the terminator, so nothing beyond
      // the string is read.
      if (p[1] && p[2] && p[3] && p[4] != '#' && HexWordToChar(p + 1, &ch) == 0) {
        out[n++] = ch;
        p += 5;
        continue;
      }
    }
    if (p[0] == '_' && !keep_underscore) {
      out[n++] = ' ';
    } else {
      out[n++] = static_cast<unsigned char>(p[0]);
    }
    ++p;
  }
  out[n] = 0;
}

// Needs four hex digits in either case; "00e9" gives 0x00E9. On a bad digit it returns 1 and
// leaves *out untouched.
int HexWordToChar(const char* four, uint16_t* out) {
  uint16_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_value(four[i]);
    if (d < 0) return 1;
    v = static_cast<uint16_t>(v << 4 | d);
  }
  *out = v;
  return 0;
}

int AppendHostWEncoded(char* text, const uint16_t* host, size_t capacity, int keep) {
  if (!host) return ADDR_FORM_MISSING;
  const size_t len = std::strlen(text);
  if (len > capacity) return ADDR_FORM_TOO_LONG;
  return EncodeLocalChars(text + len, host, capacity - len, keep);
}

// parts is a run of NUL-ended texts closed by an empty one. Each text gets a colon before it and
// one more closes the list, so "A", "B" become ":A:B:".
int AppendForeignParts(char* text, const uint16_t* parts, size_t capacity, int keep) {
  if (!parts) return ADDR_FORM_MISSING;
  size_t len = std::strlen(text);
  for (const uint16_t* part = parts; *part; ++len) {
    if (len + 1 > capacity) return ADDR_FORM_TOO_LONG;
    text[len] = ':';
    text[len + 1] = 0;
    if (int rc = AppendHostWEncoded(text, part, capacity, keep)) return rc;
    // One less than the real length, because the loop's ++len adds it back before the next colon
    // is placed.
    len = std::strlen(text) - 1;
    while (*part) ++part;
    ++part;
  }
  if (len + 1 > capacity) return ADDR_FORM_TOO_LONG;
  text[len] = ':';
  text[len + 1] = 0;
  return ADDR_FORM_OK;
}

// Appends the text without escapes, converted to ISO-2022 bytes. The caller's host text is changed
// in place by the narrowing, blanking and trimming. Unlike the encoded form, a result that is too
// long is still appended as far as it fits, along with ADDR_FORM_TOO_LONG.
int AppendHostWText(char* text, uint16_t* host, size_t capacity) {
  if (!host) return ADDR_FORM_MISSING;
  HostWKeepSingle(host);
  for (uint16_t* u = host; *u; ++u)
    if (*u < 0x20 || *u == 0x7F) *u = ' ';  // so that the trim takes them too
  HostWTrimBlanks(host);
  const size_t len = std::strlen(text);
  if (len > capacity) return ADDR_FORM_TOO_LONG;
  // Six bytes a unit cover every shift sequence the converter may write.
  size_t units = 0;
  while (host[units]) ++units;
  std::vector<unsigned char> out(units * 6 + 16);
  CharsetState state;
  CharsetOutInit(&state, CHARSET_NONE, nullptr, CHARSET_NONE);
  state.outputCharset = 0;
  // The converter's room is a 16-bit count, so a larger buffer is offered as 0xFFFF bytes; after
  // the call room holds the bytes produced.
  uint16_t room = static_cast<uint16_t>(out.size() > 0xFFFF ? 0xFFFF : out.size());
  if (HostWToIso2022(&state, host, 0xFFFF, out.data(), &room)) return ADDR_FORM_MISSING;
  // Escape (0x1B) is spared because it introduces the ISO-2022 shift sequences.
  for (size_t i = 0; i < room; ++i)
    if ((out[i] < 0x20 && out[i] != 0x1B) || out[i] == 0x7F) out[i] = ' ';
  // Host line ends and other functions come out as controls: the blanks
  // they became are trimmed as well.
  size_t from = 0, to = room;
  while (from < to && out[from] == ' ') ++from;
  while (to > from && out[to - 1] == ' ') --to;
  int rc = ADDR_FORM_OK;
  size_t n = to - from;
  if (len + n > capacity) {
    n = capacity - len;
    rc = ADDR_FORM_TOO_LONG;
  }
  std::memcpy(text + len, out.data() + from, n);
  text[len + n] = 0;
  return rc;
}

// ---- the forms of a host user's address ----

namespace {

constexpr const char* TAG = "SmtpSend";
constexpr size_t ADDRESS_MAX = 255;
constexpr size_t PART_MAX = 190;  // a name or alias, room left for the host
constexpr size_t USER_MAX = 191;
constexpr size_t HOST_BEFORE = 192;  // the gateway's domain only after a shorter text
constexpr size_t GIVEN_SLOT = 0;
constexpr size_t SURNAME_SLOT = 1;

uint16_t* dup16(const uint16_t* text) {
  if (!text) return nullptr;
  const size_t n = ws6_len(text);
  auto* copy = static_cast<uint16_t*>(_QmmmAlloc((n + 1) * sizeof(uint16_t)));
  if (copy) ws6_copy(copy, text);
  return copy;
}

const uint16_t* slot16(const CxeAddr* a, size_t i) { return static_cast<const uint16_t*>(a->attributes[i]); }

bool names_present(const CxeAddr* a) {
  return slot16(a, GIVEN_SLOT) && *slot16(a, GIVEN_SLOT) && slot16(a, SURNAME_SLOT) && *slot16(a, SURNAME_SLOT);
}

// One directory question on a scratch copy, so the finder's answers never
// change the caller's record: true when the match was unambiguous.
// Each answer is kept while the directory stays the same.
QmRc unique_in_directory(CxeCtx* ctx, const CxeAddr* a, uint32_t search, bool* unique_r) {
  const CxeConfigState& c = ctx->state->config;
  const uint64_t generation = cxe_dir_generation(ctx);
  // The key carries the search flags, the hub mode, the address texts and the gateway's own domain
  // and post office, so a change in one of them leads to a new search instead of an old answer.
  std::string key = "U";
  key.append(reinterpret_cast<const char*>(&search), sizeof search);
  key.push_back(ctx->state->options.hubMode ? '1' : '0');
  for (const uint16_t* t :
       std::initializer_list<const uint16_t*>{a->domain, a->postOffice, a->userId, slot16(a, GIVEN_SLOT),
                                              slot16(a, SURNAME_SLOT), c.gatewayDomain, c.gatewayPo})
    cxe_dir_key_text(&key, t);
  std::string kept;
  if (cxe_dir_kept(ctx, generation, key, &kept)) {
    *unique_r = kept == "1";
    return 0;
  }
  CxeAddr probe;
  CxeAddrInit(&probe);
  probe.domain = dup16(a->domain);
  probe.postOffice = dup16(a->postOffice);
  probe.userId = dup16(a->userId);
  probe.attributes[GIVEN_SLOT] = dup16(slot16(a, GIVEN_SLOT));
  probe.attributes[SURNAME_SLOT] = dup16(slot16(a, SURNAME_SLOT));
  // Preset so that a search that leaves status alone counts as no match.
  QmRc status = CXE_NOT_FOUND;
  // A copy memory could not be had for asks another question: not kept.
  const bool whole = (!a->domain || probe.domain) && (!a->postOffice || probe.postOffice) &&
                     (!a->userId || probe.userId) && (!slot16(a, GIVEN_SLOT) || probe.attributes[GIVEN_SLOT]) &&
                     (!slot16(a, SURNAME_SLOT) || probe.attributes[SURNAME_SLOT]);
  QmRc rc = CxeAddrFind(ctx, search, 0, 0, nullptr, nullptr, &probe, &status);
  CxeAddrFree(&probe);
  *unique_r = rc == 0 && (status == CXE_MATCH_ONE || status == CXE_MATCH_PREFERRED);
  // Not found is a valid answer and is kept as "0"; other codes go to the caller and are not kept.
  if (rc != 0 && rc != CXE_NOT_FOUND) return rc;
  if (whole) cxe_dir_keep(ctx, generation, key, *unique_r ? "1" : "0");
  return 0;
}

void drop_slot(CxeAddr* a, size_t i) {
  _QmmmFree(a->attributes[i]);
  a->attributes[i] = nullptr;
}

// A quoted Internet address given as the user id: its text without the
// quotes and with each backslash's character taken as it stands.
uint16_t* unquote_user(const uint16_t* id) {
  // Copying starts at index 1, so the caller must have checked that the id begins with a quote. A
  // closing quote is dropped just at the very end, and a backslash as the last unit is copied as
  // itself.
  const size_t n = ws6_len(id);
  auto* out = static_cast<uint16_t*>(_QmmmAlloc((n + 1) * sizeof(uint16_t)));
  if (!out) return nullptr;
  size_t k = 0;
  for (size_t i = 1; i < n; ++i) {
    if (id[i] == '\\' && i + 1 < n) {
      out[k++] = id[++i];
      continue;
    }
    if (id[i] == '"' && i + 1 == n) break;
    out[k++] = id[i];
  }
  out[k] = 0;
  return out;
}

// Adds the whole piece or nothing, so the text stays within ADDRESS_MAX; the caller is not told
// when a piece is left out.
void append(char* text, const char* piece) {
  const size_t n = std::strlen(text);
  if (n + std::strlen(piece) <= ADDRESS_MAX) std::memcpy(text + n, piece, std::strlen(piece) + 1);
}

}  // namespace

// The kind tells which parts go with the user: 0 none, 1 the post office, 2 the domain and post
// office. It starts from the fullest form the address allows, and the early returns keep that form
// or set 0. May free the given name and surname of addr.
QmRc AddressKind(CxeCtx* ctx, CxeAddr* addr, int* kind_r) {
  const AgentRecord* agent = agent_record(ctx);
  int kind = addr->domain ? 2 : 1;
  *kind_r = kind;
  if (!addr->postOffice) return 0;
  if (!addr->userId) {
    *kind_r = 0;
    return 0;
  }
  if (addr->foreignParts) return 0;
  // An address to be confirmed is shortened below only if domain, post office and user id together
  // match one entry; otherwise the full form stands.
  if (addr->addrFlags & ADDR_FLAG_CONFIRM) {
    bool unique = false;
    if (QmRc rc = unique_in_directory(ctx, addr, CXE_FIND_DOMAIN | CXE_FIND_PO | CXE_FIND_USER, &unique))
      return rc;
    if (!unique) return 0;
  }
  if (addr->addrFlags & ADDR_FLAG_PLAIN) return 0;
  if (addr->userForeignName || addr->poForeignName) {
    *kind_r = 0;
    return 0;
  }
  const int aql = agent->senderQualification;
  // The agent's setting can shorten the form but cannot ask for a domain the address lacks: kind 1
  // with setting 2 or 3 stays 1. So the value 3 survives only for an address with a domain.
  if (kind == 2 || aql < kind) kind = aql;
  // Setting 3 looks for the shortest form the directory finds unique: names, then user id alone,
  // then post office with user id, and at last the full form.
  if (kind == 3) {
    bool unique = false;
    if (agent->nameForms == 2 && names_present(addr)) {
      if (QmRc rc = unique_in_directory(ctx, addr, CXE_FIND_NAME, &unique)) return rc;
      if (unique) {
        *kind_r = 0;
        return 0;
      }
      // Not unique: the name form must not be used.
      drop_slot(addr, GIVEN_SLOT);
      // The slots must be gone before kind can become 0 through the user id below, since
      // AppendLocalUser prefers the names for kind 0 whenever both are present.
      drop_slot(addr, SURNAME_SLOT);
    }
    if (QmRc rc = unique_in_directory(ctx, addr, CXE_FIND_USER, &unique)) return rc;
    kind = 0;
    if (!unique) {
      if (QmRc rc = unique_in_directory(ctx, addr, CXE_FIND_PO | CXE_FIND_USER, &unique)) return rc;
      kind = unique ? 1 : 2;
    }
  }
  *kind_r = kind;
  return 0;
}

// Appends either the names joined, as in "Ann_Lee", or the user id. In the quoted form the
// characters go in raw, with a blank between the names, and the quoting comes last.
int AppendLocalUser(CxeCtx* ctx, CxeAddr* addr, int kind, char* text) {
  const AgentRecord* agent = agent_record(ctx);
  const int qup = agent->quotedNameForms && !(addr->addrFlags & ADDR_FLAG_PLAIN) ? 1 : 0;
  int rc = ADDR_FORM_OK;
  if (kind == 0 && agent->nameForms == 2 && names_present(addr)) {
    rc = AppendHostWEncoded(text, slot16(addr, GIVEN_SLOT), PART_MAX, qup);
    if (!rc) {
      const size_t n = std::strlen(text);
      if (n + 1 > USER_MAX) return ADDR_FORM_TOO_LONG;
      text[n] = qup ? ' ' : '_';
      text[n + 1] = 0;
      rc = AppendHostWEncoded(text, slot16(addr, SURNAME_SLOT), USER_MAX, qup);
    }
  } else {
    rc = AppendHostWEncoded(text, addr->userId, USER_MAX, qup);
  }
  if (rc || !qup) return rc;
  char quoted[ADDR_TEXT_ROOM];
  // Quotes everything in text so far, not just the user, so a domain and post office written
  // before it end up inside the same quotes.
  if (QuoteLocalPart(text, quoted, sizeof quoted) || std::strlen(quoted) >= HOST_BEFORE) return ADDR_FORM_TOO_LONG;
  std::memcpy(text, quoted, std::strlen(quoted) + 1);
  return ADDR_FORM_OK;
}

QmRc TransformSendAddrToSmtp(CxeCtx* ctx, CxeAddr* addr, char* out) {
  CxeTraceEnter(ctx, TAG, "TransformSendAddrToSmtp");
  const AgentRecord* agent = agent_record(ctx);
  out[0] = 0;
  // Moving the text to userForeignName makes it an alias, which is written without escapes and
  // without domain or post office.
  if (!addr->userForeignName && addr->userId && addr->userId[0] == '"') {
    addr->userForeignName = unquote_user(addr->userId);
    _QmmmFree(addr->userId);
    addr->userId = nullptr;
  }
  int kind = 0;
  QmRc rc = AddressKind(ctx, addr, &kind);
  bool too_long = false, missing = false, need_host = false;
  // Collects failures so that building can go on; the result is settled once at the end, where a
  // missing text outranks one that is too long.
  auto note = [&](int r) {
    if (r == ADDR_FORM_TOO_LONG) too_long = true;
    if (r == ADDR_FORM_MISSING) missing = true;
    return r == ADDR_FORM_OK;
  };
  const bool plain_only = addr->addrFlags & ADDR_FLAG_PLAIN;
  // Raw characters are allowed in domain and post office only when they stand left of the user,
  // where AppendLocalUser quotes them too. On the right they follow the '@' and need the escapes.
  const int keep = agent->quotedNameForms && !agent->addressOnRight && !plain_only;
  const bool right = agent->addressOnRight && !plain_only;
  const bool alias = addr->userForeignName != nullptr;
  auto user_part = [&]() {
    bool ok = true;
    if (addr->foreignParts)
      ok = note(AppendForeignParts(out, addr->foreignParts, PART_MAX, agent->quotedNameForms));
    ok = note(AppendLocalUser(ctx, addr, kind, out)) && ok;
    if (ok) {
      append(out, "@");
      need_host = true;
    }
  };
  if (!rc) {
    if (right && !alias) user_part();
    if (!alias && !addr->poForeignName) {
      if (!right && kind == 2 && note(AppendHostWEncoded(out, addr->domain, PART_MAX, keep)) && addr->postOffice)
        append(out, ".");
      if ((kind == 1 || kind == 2) && addr->postOffice) {
        // No dot before foreign parts on the left, because their list opens with its own colon:
        // DOM.PO:A:B:user. On the right a dot always follows, as more of the host comes next.
        if (note(AppendHostWEncoded(out, addr->postOffice, PART_MAX, keep)) && (!addr->foreignParts || right) &&
            !too_long && !missing)
          append(out, ".");
      }
      if (right && kind == 2 && note(AppendHostWEncoded(out, addr->domain, PART_MAX, keep))) append(out, ".");
    }
    if (alias) {
      // An alias that already holds '@' or '!' counts as complete and gets no host.
      if (note(AppendHostWText(out, addr->userForeignName, PART_MAX)) && !std::strchr(out, '@') &&
          !std::strchr(out, '!')) {
        append(out, "@");
        need_host = true;
      }
    } else if (!right) {
      user_part();
    }
    if (need_host) {
      // An alias takes the link's id or the agent's domain as host even if the post office has a
      // foreign name; that name serves only addresses without an alias.
      if (!addr->poForeignName || alias) {
        if (addr->linkForeignId) {
          note(AppendHostWText(out, addr->linkForeignId, ADDRESS_MAX));
        } else if (std::strlen(out) < HOST_BEFORE) {
          append(out, agent->internetDomain);
        } else {
          too_long = true;
        }
      } else {
        note(AppendHostWText(out, addr->poForeignName, ADDRESS_MAX));
      }
    }
    if (missing)
      rc = QM_NO_MEMORY;
    else if (too_long)
      rc = CX_UNDELIVERABLE;
  }
  CxeTraceExit(ctx, TAG, "TransformSendAddrToSmtp", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}
