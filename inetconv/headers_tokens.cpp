// Reading header lines and values: the header name, the tokens of structured
// values, the items of address lists, Content-Type parameters and Encoding
// items.
#include <strings.h>

#include <cstring>
#include <string>

#include "access/addrsyntax.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "inetconv/headers.h"
#include "inetconv/textstream.h"

namespace {

// Longest address item collected; what follows is dropped.
constexpr size_t ADDRESS_ITEM_MAX = 4096;
// Characters are returned as 0 to 255, so -1 cannot be mistaken for a byte of the value.
constexpr int END_OF_HEADER = -1;

// The characters of one header value with the line ends unfolded: CR is
// dropped, an LF followed by a blank or tab is folding, any other LF (or
// the end of the data) ends the header.
struct ValueWalk {
  LineReader* r;

  int peek_at(uint32_t ahead) {
    if (r->readPos + ahead >= r->length && r->moreData) (void)LineReaderFill(r);  // a failed fill ends the data
    if (r->readPos + ahead >= r->length) return END_OF_HEADER;
    return static_cast<unsigned char>(r->buffer[r->readPos + ahead]);
  }
  // The next character; folding gives '\n' once, then the blank follows.
  int next(bool* folded = nullptr) {
    for (;;) {
      int c = peek_at(0);
      if (c == END_OF_HEADER) return c;
      ++r->readPos;
      if (c == '\r') continue;
      if (c != '\n') return c;
      // Only a look ahead: the blank stays unread, so "a", CR, LF, " b" comes out as 'a', '\n', '
      // ', 'b'. When the header ends here, its LF is already consumed and the reader stands at the
      // start of the next line.
      const int after = peek_at(0);
      if (after == ' ' || after == '\t') {
        if (folded) *folded = true;
        return '\n';
      }
      return END_OF_HEADER;
    }
  }
};

bool is_blank(int c) { return c == ' ' || c == '\t'; }

void skip_blanks(const char** p) {
  while (**p == ' ' || **p == '\t') ++*p;
}

}  // namespace

// Answers 1 when the line is no header, without stepping over it, so a blank line or the first
// body line is still there for the caller. On 0 the reader stands at the value, past the colon and
// its blanks.
int ClassifyHeaderLine(PartRecord* record) {
  LineReader* r = record->reader;
  if (LineReaderFill(r) != 0) return 1;
  const char* line = r->buffer + r->readPos;
  const uint32_t avail = r->length - r->readPos;
  uint32_t colon = 0;
  bool found = false;
  for (uint32_t i = 0; i < avail && i < HEADER_NAME_SCAN; ++i) {
    if (line[i] == '\r' || line[i] == '\n') return 1;
    if (line[i] == ':') {
      colon = i;
      found = true;
      break;
    }
  }
  if (!found) return 1;
  const char* name = line;
  size_t n = colon;
  // A resent header is handled as its plain form: "Resent-To" is looked up as "To".
  if (n >= 7 && strncasecmp(name, "resent-", 7) == 0) {
    name += 7;
    n -= 7;
  }
  const HeaderRow* row = record->headerTable ? record->headerTable : MimeHeaderTable;
  for (; row->name; ++row)
    if (std::strlen(row->name) == n && strncasecmp(row->name, name, n) == 0) break;
  record->headerId = row->id;
  // Within a body part only rows marked `inPart` keep their group; a From or Subject there is
  // still identified but skipped.
  record->headerGroup = record->inBodyPart && !row->inPart ? HDR_GROUP_SKIPPED : row->group;
  uint32_t at = colon + 1;
  while (at < avail && (line[at] == ' ' || line[at] == '\t')) ++at;
  r->readPos += at;
  return 0;
}

// Answers 0 when a comma or semicolon ended the token and 1 when the header did. For `text/plain;
// charset="us-ascii"` the first call gives "text/plain" and 0, the second "charset=us-ascii" and
// 1. `out` needs HEADER_TOKEN_MAX + 1 bytes.
int ReadHeaderToken(LineReader* reader, char* out) {
  ValueWalk w{reader};
  size_t n = 0;
  bool quoted = false;
  int result = 1;
  auto put = [&](int c) {
    // Characters beyond the limit are dropped but still consumed, so the next token starts at the
    // right place.
    if (n < HEADER_TOKEN_MAX) out[n++] = static_cast<char>(c);
  };
  // Runs of blanks, control characters and folds shrink to one blank, and none is put at the start
  // of a token.
  auto put_blank = [&] {
    if (n > 0 && out[n - 1] != ' ') put(' ');
  };
  for (;;) {
    int c = w.next();
    if (c == END_OF_HEADER) break;
    if (c == '\n') {
      put_blank();
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) {
      if (c == '\\') {
        // The escaped character is taken as it is, so \" does not close the quoted text.
        c = w.next();
        if (c == END_OF_HEADER) break;
        if (c == '\n') c = ' ';
      }
      put(c);
      continue;
    }
    if (c == '(') {
      // Comments nest, so the text resumes only after the outermost ')'. An escaped parenthesis is
      // stepped over without counting.
      int depth = 1;
      while (depth > 0 && c != END_OF_HEADER) {
        c = w.next();
        if (c == '\\') {
          c = w.next();
          continue;
        }
        if (c == '(') ++depth;
        if (c == ')') --depth;
      }
      if (c == END_OF_HEADER) break;
      continue;
    }
    if (c == ',' || c == ';') {
      result = 0;
      break;
    }
    if (c < 0x20 || c == 0x7F || c == ' ') {
      put_blank();
      continue;
    }
    put(c);
  }
  while (n > 0 && out[n - 1] == ' ') --n;
  out[n] = 0;
  return result;
}

// Answers 0 when a separator followed the item and CX_NO_MORE at the end of the header. After a
// trailing comma the next call gives an empty address with CX_NO_MORE, so callers test the address
// as well as the result.
QmRc ReadAddressItem(LineReader* reader, char* address_r, char* mailbox_r) {
  ValueWalk w{reader};
  for (;;) {
    std::string item;
    bool quoted = false, more = false;
    int comment = 0, angle = 0;
    auto put = [&](int c) {
      if (item.size() < ADDRESS_ITEM_MAX) item.push_back(static_cast<char>(c));
    };
    for (;;) {
      int c = w.next();
      if (c == END_OF_HEADER) break;
      // Unfolding keeps the blank: a display name folded between two words
      // keeps both words apart.
      if (c == '\n') continue;
      if (c == '\\') {
        // The backslash is kept, unlike in ReadHeaderToken, because ExtractAddress gets the item
        // in its raw form. Taking the pair together keeps an escaped quote or comma from acting as
        // syntax.
        put(c);
        c = w.next();
        if (c == END_OF_HEADER) break;
        if (c != '\n') put(c);
        continue;
      }
      // A quote inside a comment is plain text; counting it would hide the closing parenthesis and
      // the separators after it.
      if (c == '"' && comment == 0) quoted = !quoted;
      if (!quoted) {
        if (c == '(') ++comment;
        if (c == ')' && comment > 0) --comment;
        if (comment == 0) {
          if (c == '<') ++angle;
          if (c == '>' && angle > 0) --angle;
          // A comma splits items only outside quotes, comments and angle brackets, so `"Doe, J"
          // <j@x>, k@y` gives two items.
          if ((c == ',' || c == ';') && angle == 0) {
            more = true;
            break;
          }
        }
      }
      put(c);
    }
    size_t first = 0;
    while (first < item.size() && is_blank(item[first])) ++first;
    if (first == item.size()) {
      // An empty item between two commas is passed over.
      if (more) continue;
      address_r[0] = 0;
      if (mailbox_r) mailbox_r[0] = 0;
      return CX_NO_MORE;
    }
    char display[ADDR_TEXT_ROOM];
    ExtractAddress(item.c_str() + first, address_r, mailbox_r ? mailbox_r : display);
    return more ? 0 : CX_NO_MORE;
  }
}

// The content type must already be in the record, since it selects which parameter name is
// recognised. Blanks around '=' are accepted; a token without '=' or without a value changes
// nothing.
void ApplyContentTypeParam(const char* token, PartRecord* record, CharsetId substitute) {
  const KeywordRow* table = ContentTypeParamTable(record->contentType);
  if (!table || !token) return;
  const char* p = token;
  skip_blanks(&p);
  const int32_t code = LookupKeyword(&p, table, '=');
  skip_blanks(&p);
  if (*p != '=') return;
  ++p;
  skip_blanks(&p);
  if (!*p) return;
  switch (code) {
    case PARAM_NAME:
      CopyBounded(record->name, p, PART_NAME_ROOM);
      break;
    case PARAM_CHARSET:
      record->charset = CharsetIdFromName(p, substitute);
      CopyBounded(record->charsetName, p, PART_CHARSET_ROOM);
      break;
    case PARAM_BOUNDARY:
      CopyBounded(record->boundary, p, PART_BOUNDARY_ROOM);
      record->boundarySeen = 1;
      break;
    default:
      break;
  }
}

// Reads an optional line count, a kind and a name: "12 UUEncode file" gives 12 lines, kind
// ENC_KIND_UUENCODE and the name "file".
QmRc AddEncodingItem(PartRecord* record, const char* token) {
  auto* item = static_cast<EncodingItem*>(_QmmmAlloc(sizeof(EncodingItem)));
  if (!item) return QM_NO_MEMORY;
  std::memset(item, 0, sizeof *item);
  const char* p = token ? token : "";
  skip_blanks(&p);
  // Stays -1 when the token does not begin with a digit, which keeps a missing count apart from a
  // count of 0.
  item->lines = -1;
  if (*p >= '0' && *p <= '9') {
    int64_t lines = 0;
    while (*p >= '0' && *p <= '9') {
      // Digits stop being added once the count reaches INT32_MAX, so the 64-bit value cannot
      // overflow; the result is then held to that limit.
      if (lines < INT32_MAX) lines = lines * 10 + (*p - '0');
      ++p;
    }
    item->lines = static_cast<int32_t>(lines > INT32_MAX ? INT32_MAX : lines);
    skip_blanks(&p);
  }
  // Only digits: a text item of that many lines, without a name.
  item->kind = *p ? LookupKeyword(&p, AttachmentKindTable, 0) : ENC_KIND_TEXT;
  // Steps over the one character that ended the kind, so the name starts after it.
  if (*p) ++p;
  CopyBounded(item->name, p, ENCODING_NAME_ROOM);
  // Appending at the tail keeps the items in header order, and `encodingCurrent` is set only while
  // it is null, so later items do not move it.
  EncodingItem** tail = &record->encodingHead;
  while (*tail) tail = &(*tail)->next;
  *tail = item;
  if (!record->encodingCurrent) record->encodingCurrent = item;
  return 0;
}
