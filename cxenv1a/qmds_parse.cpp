// Reader and writer of "cxdir.txt", the text form of a domain's directory.
#include <cstdio>
#include <cstdlib>

#include "cxenv1a/qmds.h"
#include "qmds_private.h"

namespace {

// Read position in a borrowed view. The parsers below pass it by reference, so each one resumes
// exactly where the last stopped, and a failed parse leaves it in the middle of the text. The
// viewed text must outlive the cursor and the words cut from it.
struct Cur {
  std::string_view s;
  size_t i = 0;
  void skip_ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  // A # counts as the end, which gives comments to the end of the line. Quoted texts are consumed
  // by parse_quoted, so a # inside quotes is kept as data.
  bool at_end() {
    skip_ws();
    return i >= s.size() || s[i] == '#';
  }
  bool eat(char c) {
    skip_ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Returns an empty view, not an error, when a stop character comes at once; parse_number then
  // refuses it. The stop character stays unread, so in 12="a" the word is 12 and = is left for
  // eat.
  std::string_view word() {
    skip_ws();
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '=' && s[i] != '#' && s[i] != '"') ++i;
    return s.substr(b, i - b);
  }
};

// Accepts -2147483648 to 4294967295, so signed and unsigned 32-bit values both fit. Base 0 lets
// the prefix pick the radix: 0x10 is 16, 010 is 8, and 08 is refused because strtoll stops at the
// 8.
bool parse_number(std::string_view w, int64_t* out) {
  if (w.empty() || w.size() > 20) return false;
  // The view has no terminating zero, which strtoll needs, hence the copy.
  std::string t(w);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a leftover value would
  // make a good number fail.
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 0);
  if (errno || *end || v < INT32_MIN || v > UINT32_MAX) return false;
  *out = v;
  return true;
}

// The cursor must already stand on the opening quote, as blanks are not skipped here; callers run
// skip_ws first. On success it stands just past the closing quote and the escapes are decoded.
bool parse_quoted(Cur& c, std::string* out, std::string* why) {
  if (c.i >= c.s.size() || c.s[c.i] != '"') {
    *why = "a quoted text was expected";
    return false;
  }
  ++c.i;
  out->clear();
  while (c.i < c.s.size() && c.s[c.i] != '"') {
    char ch = c.s[c.i++];
    if (ch == '\\') {
      // A backslash as the last character leaves the loop and is reported as an unclosed text by
      // the check below.
      if (c.i >= c.s.size()) break;
      char e = c.s[c.i++];
      switch (e) {
        case 'n':
          ch = '\n';
          break;
        case 't':
          ch = '\t';
          break;
        case '"':
          ch = '"';
          break;
        case '\\':
          ch = '\\';
          break;
        default:
          *why = std::string("unknown escape \\") + e;
          return false;
      }
    }
    out->push_back(ch);
    // Counted on decoded bytes, so \n counts as one. Testing inside the loop stops an overlong
    // text early.
    if (out->size() > QMDS_TEXT_MAX) {
      *why = "text longer than " + std::to_string(QMDS_TEXT_MAX) + " bytes";
      return false;
    }
  }
  if (c.i >= c.s.size()) {
    *why = "text not closed by \"";
    return false;
  }
  ++c.i;
  // Checked only after decoding, on the complete text, because a multi-byte character is
  // incomplete while its bytes are still being collected.
  if (!ds_utf8_valid(*out)) {
    *why = "text is not UTF-8";
    return false;
  }
  return true;
}

// Turns digit pairs into bytes: 4a0f becomes the two bytes 0x4A and 0x0F. An empty string is valid
// and gives no bytes.
bool parse_hex(const std::string& hex, std::string* out, std::string* why) {
  out->clear();
  if (hex.size() % 2) {
    *why = "odd number of hex digits";
    return false;
  }
  for (size_t k = 0; k < hex.size(); k += 2) {
    char* end = nullptr;
    std::string two = hex.substr(k, 2);
    long v = std::strtol(two.c_str(), &end, 16);
    // strtol takes a leading sign, so without this test -1 would pass as a pair of digits.
    if (*end || two[0] == '-' || two[0] == '+') {
      *why = "not a hex digit in x\"...\"";
      return false;
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// The first characters choose the kind: a quote, n, b or x directly before a quote, [, or items{;
// what remains must be a number. Lists and items are appended to v, so it has to be a fresh value.
bool parse_value(Cur& c, DsValue* v, std::string* why) {
  c.skip_ws();
  if (c.i >= c.s.size()) {
    *why = "value missing";
    return false;
  }
  char ch = c.s[c.i];
  if (ch == '"') {
    v->kind = DsValue::HOST16;
    return parse_quoted(c, &v->text, why);
  }
  if ((ch == 'n' || ch == 'b' || ch == 'x') && c.i + 1 < c.s.size() && c.s[c.i + 1] == '"') {
    ++c.i;
    std::string t;
    if (!parse_quoted(c, &t, why)) return false;
    // The hex digits arrive as a quoted text, so the QMDS_TEXT_MAX limit applies to the digits and
    // the result has at most half as many bytes.
    if (ch == 'x') {
      v->kind = DsValue::BYTES;
      return parse_hex(t, &v->text, why);
    }
    v->kind = ch == 'n' ? DsValue::NATIVE : DsValue::HOST8;
    v->text = std::move(t);
    return true;
  }
  if (ch == '[') {
    ++c.i;
    v->kind = DsValue::LIST;
    // The empty list is handled here because the loop demands an element after [ and after each
    // comma; a trailing comma is therefore an error.
    if (c.eat(']')) return true;
    do {
      c.skip_ws();
      std::string e;
      if (!parse_quoted(c, &e, why)) return false;
      if (e.empty()) {
        *why = "an element of a list may not be empty";
        return false;
      }
      if (v->list.size() >= QMDS_LIST_MAX) {
        *why = "list longer than " + std::to_string(QMDS_LIST_MAX) + " elements";
        return false;
      }
      v->list.push_back(std::move(e));
    } while (c.eat(','));
    if (!c.eat(']')) {
      *why = "list not closed by ]";
      return false;
    }
    return true;
  }
  if (c.s.substr(c.i, 6) == "items{") {
    c.i += 6;
    v->kind = DsValue::ITEMS;
    if (c.eat('}')) return true;
    do {
      std::string_view w;
      c.skip_ws();
      // Digits are collected by hand because word() does not stop at a colon and would take 5:x as
      // one word.
      size_t b = c.i;
      while (c.i < c.s.size() && c.s[c.i] >= '0' && c.s[c.i] <= '9') ++c.i;
      w = c.s.substr(b, c.i - b);
      int64_t id = 0;
      if (!parse_number(w, &id) || id < 1 || id > 0xFFFF) {
        *why = "item id must be 1-65535";
        return false;
      }
      if (!c.eat(':')) {
        *why = "item id not followed by :";
        return false;
      }
      c.skip_ws();
      std::string t;
      bool hex = c.i < c.s.size() && c.s[c.i] == 'x';
      if (hex) ++c.i;
      if (!parse_quoted(c, &t, why)) return false;
      std::string bytes;
      if (hex) {
        if (!parse_hex(t, &bytes, why)) return false;
      } else {
        // A plain item text is stored as its UTF-8 bytes, so 1:"AB" and 1:x"4142" give the same
        // item.
        bytes = std::move(t);
      }
      if (v->items.size() >= QMDS_ITEMS_MAX) {
        *why = "more than " + std::to_string(QMDS_ITEMS_MAX) + " items";
        return false;
      }
      v->items.emplace_back(static_cast<uint16_t>(id), std::move(bytes));
    } while (c.eat(','));
    if (!c.eat('}')) {
      *why = "items not closed by }";
      return false;
    }
    return true;
  }
  std::string_view w = c.word();
  v->kind = DsValue::NUM;
  if (!parse_number(w, &v->num)) {
    *why = "not a value: \"" + std::string(w) + "\"";
    return false;
  }
  return true;
}

bool check_field(const DsField& f, std::string* why) {
  // rfind with position 0 is a prefix test that does not search further. Only the kind and the $6$
  // prefix are examined, not the rest of the hash.
  if (f.id == QMDS_F_PASSWORD && (f.v.kind != DsValue::NATIVE || f.v.text.rfind("$6$", 0) != 0)) {
    *why = "field 59990 holds a SHA-512 crypt hash (n\"$6$...\"), never a clear password";
    return false;
  }
  return true;
}

}  // namespace

// Reads ID=VALUE pairs up to the end or a #, keeping their order. Fields already in the vector
// count towards the duplicate test and the limit, and those read before an error stay in it.
bool qmds_parse_fields(std::string_view rest, std::vector<DsField>* fields, std::string* why) {
  Cur c{rest};
  while (!c.at_end()) {
    std::string_view w = c.word();
    int64_t id = 0;
    if (!parse_number(w, &id) || id < 1 || id > 0xFFFF || id == QMF_DROPPED) {
      *why = "not a field id: \"" + std::string(w) + "\"";
      return false;
    }
    if (!c.eat('=')) {
      *why = "field " + std::to_string(id) + " not followed by =";
      return false;
    }
    DsField f;
    f.id = static_cast<uint16_t>(id);
    // The reason from parse_value gets the field number in front, as in "field 7: value missing".
    if (!parse_value(c, &f.v, why)) {
      *why = "field " + std::to_string(id) + ": " + *why;
      return false;
    }
    if (!check_field(f, why)) return false;
    for (const auto& o : *fields)
      if (o.id == f.id) {
        *why = "field " + std::to_string(id) + " given twice";
        return false;
      }
    if (fields->size() >= QMDS_FIELDS_MAX) {
      *why = "more than " + std::to_string(QMDS_FIELDS_MAX) + " fields";
      return false;
    }
    fields->push_back(std::move(f));
    // Without this, 1="a"2="b" would be read as two fields. A # may follow directly, since it
    // starts a comment.
    if (c.i < c.s.size() && c.s[c.i] != ' ' && c.s[c.i] != '\t' && c.s[c.i] != '#') {
      *why = "blank expected after field " + std::to_string(id);
      return false;
    }
  }
  return true;
}

// Handles one line without its line end; blank and comment lines succeed without effect. The first
// word selects the form, and an unknown one is an error rather than being skipped.
static bool parse_line(std::string_view line, DsDir* dir, bool* header_seen, std::string* why) {
  Cur c{line};
  if (c.at_end()) return true;
  std::string_view kw = c.word();
  if (kw == "cxdir") {
    int64_t v = 0;
    // The header is optional, but it is refused when repeated or when a record or gateway-dir line
    // has gone before.
    if (*header_seen || !dir->recs.empty() || !dir->gwdirs.empty()) {
      *why = "the cxdir line must come first";
      return false;
    }
    if (!parse_number(c.word(), &v) || v != QMDS_FORMAT_VERSION || !c.at_end()) {
      *why = "unsupported format version (this reader knows cxdir 1)";
      return false;
    }
    *header_seen = true;
    return true;
  }
  if (kw == "host-names") {
    std::string t[3];
    for (auto& x : t) {
      c.skip_ws();
      if (!parse_quoted(c, &x, why)) return false;
      if (x.empty() || x.size() > 31) {
        *why = "a host name has 1-31 characters";
        return false;
      }
    }
    if (!c.at_end()) {
      *why = "host-names takes three names";
      return false;
    }
    // Stored only after the three names and the line end have passed, so a bad line leaves the
    // previous names untouched.
    dir->mail_server = t[0];
    dir->ad_server = t[1];
    dir->dom_host = t[2];
    return true;
  }
  if (kw == "gateway-dir") {
    DsGatewayDir g;
    c.skip_ws();
    if (c.i < c.s.size() && c.s[c.i] == '"') {
      if (!parse_quoted(c, &g.name, why)) return false;
    } else {
      g.name = std::string(c.word());
    }
    c.skip_ws();
    // The usage text replaces the more precise reason that parse_quoted may have set.
    if (g.name.empty() || !parse_quoted(c, &g.domain, why)) {
      *why = "gateway-dir NAME \"domain\" \"post office\"";
      return false;
    }
    c.skip_ws();
    if (!parse_quoted(c, &g.po, why) || !c.at_end()) {
      *why = "gateway-dir NAME \"domain\" \"post office\"";
      return false;
    }
    dir->gwdirs.push_back(std::move(g));
    return true;
  }
  if (kw == "record") {
    int64_t kind = 0;
    std::string_view w = c.word();
    if (!parse_number(w, &kind) || kind < 1 || kind > 0xFFFF) {
      *why = "record kind must be 1-65535";
      return false;
    }
    DsRecord r;
    r.kind = static_cast<uint16_t>(kind);
    if (!qmds_parse_fields(c.s.substr(c.i), &r.fields, why)) return false;
    // Record numbers start at 1 and follow the order in the file; comments and other lines do not
    // use one up.
    r.recno = static_cast<uint32_t>(dir->recs.size() + 1);
    dir->recs.push_back(std::move(r));
    return true;
  }
  *why = "unknown line \"" + std::string(kw) + "\" (record, gateway-dir, host-names, cxdir)";
  return false;
}

// Replaces the contents of dir. On failure dir keeps what the lines before the bad one gave, and
// line_r holds the 1-based line, or 0 when the whole file is too large. It is also 0 on success,
// so test the return value.
bool qmds_parse(std::string_view text, DsDir* dir, int* line_r, std::string* why) {
  *dir = DsDir{};
  if (text.size() > QMDS_FILE_MAX) {
    *line_r = 0;
    *why = "file larger than " + std::to_string(QMDS_FILE_MAX) + " bytes";
    return false;
  }
  bool header = false;
  int line = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view l = text.substr(pos, nl - pos);
    // For a last line without a newline this goes one past the size, which ends the loop.
    pos = nl + 1;
    ++line;
    // Accepts CRLF files; the carriage return is removed before the length is measured.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() > QMDS_LINE_MAX) {
      *line_r = line;
      *why = "line longer than " + std::to_string(QMDS_LINE_MAX) + " bytes";
      return false;
    }
    size_t before = dir->recs.size();
    if (!parse_line(l, dir, &header, why)) {
      *line_r = line;
      return false;
    }
    // parse_line does not know its line number, so it is filled in here, and only if this line
    // added a record.
    if (dir->recs.size() > before) dir->recs.back().line = line;
  }
  *line_r = 0;
  return true;
}

// Escapes the same four characters that parse_quoted decodes. A raw newline would split the
// record, because the reader cuts the text into lines first.
static std::string quote(std::string_view t) {
  std::string s = "\"";
  for (char ch : t) {
    switch (ch) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\t':
        s += "\\t";
        break;
      default:
        s.push_back(ch);
    }
  }
  return s + "\"";
}

static std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The unsigned type matters: a negative char shifted right would index before the digit table.
  // Byte 0xAF gives a, then f.
  for (unsigned char ch : b) {
    s.push_back(d[ch >> 4]);
    s.push_back(d[ch & 15]);
  }
  return s;
}

// Writes the notation parse_value reads, though not always the original spelling: 0x10 comes back
// as 16, and an item given as plain text comes back as hex.
std::string qmds_format_value(const DsValue& v) {
  switch (v.kind) {
    case DsValue::NUM:
      return std::to_string(v.num);
    case DsValue::HOST16:
      return quote(v.text);
    case DsValue::NATIVE:
      return "n" + quote(v.text);
    case DsValue::HOST8:
      return "b" + quote(v.text);
    case DsValue::BYTES:
      return "x\"" + hex(v.text) + "\"";
    case DsValue::LIST: {
      std::string s = "[";
      for (size_t k = 0; k < v.list.size(); ++k) s += (k ? "," : "") + quote(v.list[k]);
      return s + "]";
    }
    case DsValue::ITEMS: {
      std::string s = "items{";
      for (size_t k = 0; k < v.items.size(); ++k)
        s += (k ? "," : "") + std::to_string(v.items[k].first) + ":x\"" + hex(v.items[k].second) + "\"";
      return s + "}";
    }
    default:
      return "0";
  }
}

// Gives one line without a newline, such as record 3 1=5 2="a", with the fields in vector order.
// Adding the line end is left to the caller.
std::string qmds_format_record(uint16_t kind, const std::vector<DsField>& fields) {
  std::string s = "record " + std::to_string(kind);
  for (const auto& f : fields) s += " " + std::to_string(f.id) + "=" + qmds_format_value(f.v);
  return s;
}
