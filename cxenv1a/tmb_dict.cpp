// Dictionaries, index keys and the text collation of the record database,
// and the installer of the shipped dictionaries.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "hosttext_private.h"
#include "qmio_private.h"
#include "tmb_private.h"

namespace {

// Compared as text with the third word of the store line, so 01 or 1.0 is refused just like 2.
constexpr std::string_view TMB_DICT_VERSION = "1";

// The words are views into the line, not copies, so they must not outlive the text being parsed.
// Carriage return counts as a blank, which lets a file with CRLF line ends parse like one with LF.
std::vector<std::string_view> tmb_words(std::string_view line) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

// Takes unsigned decimal digits through to the end of the word; a sign, a trailing character or an
// overflow fails. A refused word may still have changed *v (12x leaves 12 there), so callers must
// not use it after false.
bool tmb_number(std::string_view s, uint32_t max, uint32_t* v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size() && *v <= max;
}

QmRc tmb_bad(std::string& why, size_t line, const char* what) {
  why = "line " + std::to_string(line) + ": " + what;
  return QM_DB_NO_DICT;
}

// Reads index NUMBER [unique] records TAG,TAG [key TAG:TYPE ...]. For example, index 3 unique
// records 5,7 key 2:num 4:text gives number 3, tags 5 and 7, and two key fields in that order.
// Tags and key fields are appended, so ix must come in newly made.
QmRc tmb_parse_index(const std::vector<std::string_view>& w, TmbIndexDef& ix, std::string& why, size_t line) {
  uint32_t n = 0;
  if (w.size() < 4 || !tmb_number(w[1], 0xFFFF, &n) || n == 0)
    return tmb_bad(why, line, "index needs a number and its records");
  ix.number = static_cast<uint16_t>(n);
  size_t i = 2;
  if (w[i] == "unique") {
    ix.unique = true;
    ++i;
  }
  // The length is tested again because unique has used up a word: index 3 unique records has the
  // four words asked for above, yet no list.
  if (i + 1 >= w.size() || w[i] != "records") return tmb_bad(why, line, "index needs records");
  std::string_view list = w[i + 1];
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Without a comma the length is npos and the rest of the list is taken. An empty piece before
    // a comma fails in tmb_number.
    if (!tmb_number(list.substr(0, comma), 0xFFFF, &n) || n == 0) return tmb_bad(why, line, "bad record tag");
    ix.tags.push_back(static_cast<uint16_t>(n));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  i += 2;
  // Key fields may be left out. Each listed record then has the same empty key, so a unique index
  // of this kind admits one record.
  if (i == w.size()) return QM_OK;
  if (w[i] != "key" || i + 1 == w.size()) return tmb_bad(why, line, "expected key fields");
  for (++i; i < w.size(); ++i) {
    size_t colon = w[i].find(':');
    if (colon == std::string_view::npos || !tmb_number(w[i].substr(0, colon), 0xFFFF, &n) || n == 0)
      return tmb_bad(why, line, "key field must be TAG:TYPE");
    std::string_view type = w[i].substr(colon + 1);
    TmbKeyField f{static_cast<uint16_t>(n), TmbKeyType::NUM};
    if (type == "num") {
      f.type = TmbKeyType::NUM;
    } else if (type == "bytes") {
      f.type = TmbKeyType::BYTES;
    } else if (type == "text") {
      f.type = TmbKeyType::TEXT;
    } else {
      return tmb_bad(why, line, "key type must be num, bytes or text");
    }
    if (ix.key.size() == TMB_MAX_KEY_FIELDS) return tmb_bad(why, line, "too many key fields");
    ix.key.push_back(f);
  }
  return QM_OK;
}

// Texts enter keys as host 16-bit units, whatever form they were stored in,
// so that a key in one form finds a record written in another.
void tmb_units(const GedNode* node, std::vector<uint16_t>& out) {
  const auto* v = static_cast<const unsigned char*>(GedValPtr(node));
  size_t len = GedValLen(node);
  // Keys compare at most this many bytes of a text.
  if (len > TMB_MAX_KEY_TEXT) len = TMB_MAX_KEY_TEXT;
  switch (GedValKind(node)) {
    case GED_WS6:
      // Stops before an odd last byte, which is no whole unit. The units are copied out with
      // memcpy because the value need not be aligned for 16-bit reads.
      for (size_t i = 0; i + 1 < len; i += 2) {
        uint16_t u = 0;
        std::memcpy(&u, v + i, 2);
        out.push_back(u);
      }
      break;
    case GED_S6: {
      // The value is counted, not closed by a zero, so it is copied to gain the terminator that
      // c_str() promises. The output has one unit for each byte and one to spare.
      std::string s(reinterpret_cast<const char*>(v), len);
      std::vector<uint16_t> w(len + 1, 0);
      uint16_t made = QmS6toWS6(reinterpret_cast<const uint8_t*>(s.c_str()), w.data(), w.size() * 2);
      out.insert(out.end(), w.begin(), w.begin() + made / 2);
      break;
    }
    case GED_NATIVE: {
      std::string s(reinterpret_cast<const char*>(v), len);
      std::vector<uint16_t> w(len + 1, 0);
      uint16_t in = static_cast<uint16_t>(len);
      // On the way in this is the room in bytes, afterwards the bytes written, hence the halving
      // below. It has only 16 bits, so TMB_MAX_KEY_TEXT must keep 2 * (len + 1) within 65535.
      uint16_t room = static_cast<uint16_t>(w.size() * 2);
      if (QmxltNativeToW6(s.c_str(), &in, w.data(), &room) == QM_OK)
        out.insert(out.end(), w.begin(), w.begin() + room / 2);
      break;
    }
    default:
      break;
  }
}

bool tmb_is_text(uint8_t kind) { return kind == GED_WS6 || kind == GED_NATIVE || kind == GED_S6; }

// Writes 00 as 00 FF and closes with 00 00, so a value can hold zero bytes and still end before
// the next field. Byte order is kept: 61 becomes 61 00 00, which sorts before 61 00, written as 61
// 00 FF 00 00.
void tmb_put_escaped(std::string& out, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<char>(p[i]));
    if (p[i] == 0) out.push_back(static_cast<char>(0xFF));
  }
  out.append(2, '\0');
}

// Appends one field in a form whose plain byte order is the order of the values, since SQLite
// compares blobs byte by byte. Each form has a fixed length or its own end mark, so a field cannot
// run into the next one.
void tmb_encode_field(std::string& out, TmbKeyType type, const GedNode* f) {
  if (!f) {
    // A missing field is a lone 0 and a present one starts with 1, so missing sorts first and
    // differs from an empty value, which for bytes is 01 00 00.
    out.push_back('\0');
    return;
  }
  out.push_back('\1');
  switch (type) {
    case TmbKeyType::NUM: {
      uint32_t x = GedGetWUDWORD(f);
      // High byte first: 1 gives 00 00 00 01 and 256 gives 00 00 01 00, in numeric order. Low byte
      // first would put 256 before 1.
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((x >> s) & 0xFF));
      break;
    }
    case TmbKeyType::BYTES: {
      const auto* p = static_cast<const unsigned char*>(GedValPtr(f));
      if (GedValKind(f) == GED_NUMBER || GedValKind(f) == GED_RECPTR) {
        // A number handed for a bytes field still has one fixed form.
        uint32_t x = GedGetWUDWORD(f);
        unsigned char b[4] = {static_cast<unsigned char>(x >> 24), static_cast<unsigned char>(x >> 16),
                              static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x)};
        tmb_put_escaped(out, b, 4);
      } else {
        tmb_put_escaped(out, p, p ? GedValLen(f) : 0);
      }
      break;
    }
    case TmbKeyType::TEXT: {
      // Three bytes a character (no key is 0), closed by three 0 bytes.
      for (uint32_t k : tmb_fold_text(f)) {
        // High byte first here too, so that byte order follows the fold value: 0x20085 becomes 02
        // 00 85.
        out.push_back(static_cast<char>((k >> 16) & 0xFF));
        out.push_back(static_cast<char>((k >> 8) & 0xFF));
        out.push_back(static_cast<char>(k & 0xFF));
      }
      out.append(3, '\0');
      break;
    }
    default:
      assert(false && "key type out of range");
      break;
  }
}

// Searches a bare chain of sibling fields, which has no parent record for GedFindChild to look
// under. The first field with the tag wins.
const GedNode* tmb_chain_find(const GedNode* first, uint16_t tag) {
  for (const GedNode* n = first; n; n = GedSib(n))
    if (GedTag(n) == tag) return n;
  return nullptr;
}

bool tmb_values_equal(TmbKeyType type, const GedNode* a, const GedNode* b) {
  switch (type) {
    case TmbKeyType::NUM:
      return GedGetWUDWORD(a) == GedGetWUDWORD(b);
    case TmbKeyType::TEXT:
      return tmb_fold_text(a) == tmb_fold_text(b);
    case TmbKeyType::BYTES:
    default:
      // Lengths are compared first, so memcmp stays within both values; it is skipped for empty
      // ones, whose pointers may be null.
      return GedValLen(a) == GedValLen(b) &&
             (GedValLen(a) == 0 || std::memcmp(GedValPtr(a), GedValPtr(b), GedValLen(a)) == 0);
  }
}

// Chooses the comparison from the kind of the search value, for fields whose type no index
// declares.
TmbKeyType tmb_inferred_type(const GedNode* a) {
  uint8_t k = GedValKind(a);
  if (tmb_is_text(k)) return TmbKeyType::TEXT;
  if (k == GED_NUMBER || k == GED_RECPTR) return TmbKeyType::NUM;
  return TmbKeyType::BYTES;
}

}  // namespace

// The pointer refers into the indexes vector and is lost when that vector grows or the dictionary
// is assigned anew.
const TmbIndexDef* TmbDict::find(uint16_t number) const {
  for (const auto& ix : indexes)
    if (ix.number == number) return &ix;
  return nullptr;
}

// Reads one directive a line; the store line must come first, the others may follow in any order.
// The dictionary is reset at the start and filled along the way, so after a failure it holds a
// partial result that must not be used. The reason in why is set only on failure.
QmRc tmb_dict_parse(std::string_view text, TmbDict& dict, std::string& why) {
  dict = TmbDict{};
  if (text.size() > TMB_MAX_DICT_BYTES) return tmb_bad(why, 0, "dictionary too large");
  size_t line_no = 0;
  bool have_store = false, have_container = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    // The comment is cut after the line has been counted, so the numbers in messages match the
    // file even past blank and comment lines.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto w = tmb_words(line);
    if (w.empty()) continue;
    uint32_t n = 0;
    if (!have_store) {
      if (w[0] != "store" || w.size() != 3) return tmb_bad(why, line_no, "must begin with store NAME 1");
      if (w[2] != TMB_DICT_VERSION) return tmb_bad(why, line_no, "unknown dictionary version");
      dict.name = std::string(w[1]);
      have_store = true;
    } else if (w[0] == "container") {
      if (w.size() != 2 || !tmb_number(w[1], 0xFFFF, &n) || n == 0 || have_container)
        return tmb_bad(why, line_no, "container needs one number");
      dict.container = static_cast<uint16_t>(n);
      have_container = true;
    } else if (w[0] == "params") {
      if ((w.size() != 2 && w.size() != 4) || !tmb_number(w[1], TMB_MAX_PARAMS, &n))
        return tmb_bad(why, line_no, "params needs a length");
      dict.params_len = n;
      if (w.size() == 4) {
        // The offset counts from 0 and must lie inside the block: with params 16, collation 15 is
        // accepted and 16 refused. tmb_write_schema reads the collation from that byte.
        if (w[2] != "collation" || !tmb_number(w[3], 0xFFFF, &n) || n >= dict.params_len)
          return tmb_bad(why, line_no, "collation must name a byte of the params");
        dict.collation_off = static_cast<int>(n);
      }
    } else if (w[0] == "index") {
      TmbIndexDef ix;
      QmRc rc = tmb_parse_index(w, ix, why, line_no);
      if (rc) return rc;
      // The number is what tells the rows of one index from another's within ix and ixu, so two
      // indexes sharing one would mix their keys.
      if (dict.find(ix.number)) return tmb_bad(why, line_no, "index declared twice");
      if (dict.indexes.size() == TMB_MAX_INDEXES) return tmb_bad(why, line_no, "too many indexes");
      dict.indexes.push_back(std::move(ix));
    } else {
      return tmb_bad(why, line_no, "unknown directive");
    }
  }
  if (!have_store || !have_container) return tmb_bad(why, line_no, "store and container are needed");
  return QM_OK;
}

// Hands back the raw text besides the parsed form, because a new store keeps the text in its meta
// table and parses it again at each open.
QmRc tmb_dict_load(const char* path, std::string& text, TmbDict& dict) {
  text.clear();
  if (!path) return QM_DB_NO_DICT;
  FILE* f = std::fopen(path, "rb");
  if (!f) return QM_DB_NO_DICT;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Stopping here bounds the memory used; the text is already over the limit, so tmb_dict_parse
    // refuses it as too large.
    if (text.size() > TMB_MAX_DICT_BYTES) break;
  }
  // Must be asked before fclose, after which the stream may not be touched.
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) return QM_DB_NO_DICT;
  std::string why;
  QmRc rc = tmb_dict_parse(text, dict, why);
  if (rc) cxenv_trace("TmbDictionary", rc, "%s: %s", path, why.c_str());
  return rc;
}

// Adding and deleting both ask this, so a record gets index rows, and loses them, under the same
// indexes.
bool tmb_index_lists(const TmbIndexDef& ix, uint16_t record_tag) {
  for (uint16_t t : ix.tags)
    if (t == record_tag) return true;
  return false;
}

// Joins the fields in the order the index declares, whatever their order in the record.
// tmb_delete_rows builds the key again to find the stored row, so a change in the encoding stops
// existing rows from being found by key and sends deletes to the slower removal by record number.
std::string tmb_index_key(const TmbIndexDef& ix, const GedNode* record) {
  std::string out;
  for (const auto& f : ix.key) tmb_encode_field(out, f.type, GedFindChild(record, f.tag));
  return out;
}

// Stops at the first key field not given, where tmb_index_key would write a missing mark. With key
// fields 2 and 4, giving only 4 yields an empty prefix, and giving only 2 yields the start of each
// key with that value.
std::string tmb_key_prefix(const TmbIndexDef& ix, const GedNode* first_field) {
  std::string out;
  for (const auto& f : ix.key) {
    const GedNode* n = tmb_chain_find(first_field, f.tag);
    if (!n) break;
    tmb_encode_field(out, f.type, n);
  }
  return out;
}

// Gives the least byte string above every string that starts with the prefix, for use as an
// exclusive upper bound. 01 00 FF loses its last byte and becomes 01 01. An empty result means
// there is no such bound, as for an empty prefix or one made of FF bytes alone.
std::string tmb_prefix_end(std::string prefix) {
  while (!prefix.empty()) {
    auto& c = prefix.back();
    if (static_cast<unsigned char>(c) != 0xFF) {
      c = static_cast<char>(static_cast<unsigned char>(c) + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return prefix;
}

// Each given field must be present in the record and equal; an empty chain matches every record.
// ix may be null, and a type it declares for a tag overrides the one inferred from the search
// value.
bool tmb_key_matches(const TmbIndexDef* ix, const GedNode* first_field, const GedNode* record) {
  for (const GedNode* k = first_field; k; k = GedSib(k)) {
    const GedNode* r = GedFindChild(record, GedTag(k));
    if (!r) return false;
    TmbKeyType type = tmb_inferred_type(k);
    if (ix)
      for (const auto& f : ix->key)
        if (f.tag == GedTag(k)) type = f.type;
    if (!tmb_values_equal(type, k, r)) return false;
  }
  return true;
}

// The one place that decides how texts collate, as the host text compares
// do: characters by their case-folded Unicode, characters without Unicode
// and functions by their host code, each kind apart from the others.
std::vector<uint32_t> tmb_fold_text(const GedNode* node) {
  std::vector<uint16_t> units;
  tmb_units(node, units);
  std::vector<uint32_t> keys;
  keys.reserve(units.size());
  for (uint16_t u : units) {
    // Tested before the Unicode lookup, so that these codes stay functions: 0x85 becomes 0x20085,
    // above the range used for characters without Unicode.
    if (u >= 0x80 && u <= 0xFF) {
      keys.push_back(0x20000u + u);
      continue;
    }
    uint16_t uni = CxHostCharToUnicode(u);
    // The added 0x10000 keeps host codes clear of 16-bit Unicode values. It also keeps a unit
    // without Unicode from giving key 0, which would look like the end of the text in an index
    // key.
    keys.push_back(uni ? cx_unicode_fold_one(uni) : 0x10000u + u);
  }
  return keys;
}

namespace {

// Each name serves unchanged for both the source and the installed file, so its capitals matter on
// a case-sensitive file system.
const char* const TMB_SHIPPED[] = {"cxcorr.dc", "CXAC.DC"};

std::string tmb_data_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("CXENV_DATA_DIR"); env && *env) return env;
  Dl_info info{};
  // Asks the loader which file holds this code and looks for data beside it: /opt/x/lib.so gives
  // /opt/x/data. If that fails, data is taken relative to the working directory.
  if (dladdr(reinterpret_cast<void*>(&cxenv_install_dictionaries), &info) && info.dli_fname) {
    std::string lib = info.dli_fname;
    size_t slash = lib.rfind('/');
    return (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/data";
  }
  return "data";
}

// A shipped dictionary replaces the installed one atomically, by the
// stand-in's replace primitive; dictionaries are a few kilobytes.
QmRc tmb_install_one(const std::string& src, const std::string& dir, const char* name) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return qmio_errno_code(errno);
  std::string data;
  char buf[8192];
  QmRc rc = QM_OK;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error is recorded here and leaves the loop on the next line, since n is below 0 as
    // well.
    if (n < 0) rc = qmio_errno_code(errno);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(in);
  // The whole source is read before the target is touched, so a failed read leaves the installed
  // dictionary as it was.
  if (rc != QM_OK) return rc;
  std::string dst = dir + "/" + name;
  return cxenv_file_replace(dst.c_str(), data.data(), data.size());
}

}  // namespace

QmRc cxenv_install_dictionaries(const char* gateway_dir) {
  if (QmRc f = cxenv_fail("cxenv_install_dictionaries")) return f;
  if (!gateway_dir || !*gateway_dir) return QM_NOT_FOUND;
  struct stat st {};
  // stat follows links, so a link to a directory is accepted.
  if (::stat(gateway_dir, &st) != 0 || !S_ISDIR(st.st_mode)) return QM_NOT_FOUND;
  std::string from = tmb_data_dir();
  for (const char* name : TMB_SHIPPED) {
    QmRc rc = tmb_install_one(from + "/" + name, gateway_dir, name);
    cxenv_trace("cxenv_install_dictionaries", rc, "%s from %s", name, from.c_str());
    // Stops at the first failure; dictionaries installed earlier in the loop stay, and a later
    // call replaces them again.
    if (rc) return rc;
  }
  return QM_OK;
}
