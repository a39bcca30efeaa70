// Directory values: host text forms, folded compares, and the QmfField forms
// of values handed out or passed in.
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qmmem.h"
#include "qmds_private.h"

namespace {

// Decodes the code point at s[*i] and steps past it; a malformed sequence
// gives U+FFFD for one byte.
uint32_t ds_next(std::string_view s, size_t* i) {
  // The caller must keep *i below s.size(); the first byte is read without a check.
  unsigned char c = static_cast<unsigned char>(s[*i]);
  if (c < 0x80) {
    ++*i;
    return c;
  }
  if ((c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0) {
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    uint32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    // Tested before the loop, so a sequence cut off by the end of the text is refused without
    // reading past it.
    bool ok = *i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[*i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      v = (v << 6) | (cc & 0x3F);
    }
    // The least code point each length may hold, indexed by that length. It refuses overlong
    // forms: C1 81 decodes to 0x41, below the 0x80 a two-byte form needs, and so gives U+FFFD
    // twice, once per byte.
    static constexpr uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && v >= min_of[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
      *i += len;
      return v;
    }
  }
  // Stepping one byte, not the claimed length, keeps a good character that follows a broken lead
  // byte and still moves every loop forward.
  ++*i;
  return 0xFFFD;
}

std::vector<uint32_t> ds_decode(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) out.push_back(ds_next(s, &i));
  return out;
}

void ds_encode(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Simple case fold for the scripts a directory holds: Latin, Greek, Cyrillic.
uint32_t ds_fold(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // In these two runs the capitals have odd numbers (0x139 folds to 0x13A); elsewhere in the
    // block an even number folds to the next one (0x100 to 0x101).
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper) return (c & 1) ? c + 1 : c;
    return (c & 1) ? c : c + 1;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

uint32_t num_of(const QmfField& f) {
  // Only the low 16 bits of a two-byte number count: 0x00050007 reads as 7.
  if (f.length == 2) return f.value.u & 0xFFFF;
  return f.value.u;
}

}  // namespace

// Decodes and encodes again. A malformed byte comes back as the three bytes of U+FFFD, so the
// texts differ, while a U+FFFD properly written in the text survives and passes.
bool ds_utf8_valid(std::string_view s) {
  std::vector<uint32_t> cps = ds_decode(s);
  std::string back;
  for (uint32_t c : cps) ds_encode(c, &back);
  return back == s;
}

// Host text forms come from the shared host text family.
std::vector<uint16_t> ds_utf8_to_host16(std::string_view utf8) {
  std::vector<uint16_t> u = CxHostFromUtf8(utf8);
  if (!u.empty() && u.back() == 0) u.pop_back();  // callers add the terminator
  return u;
}

std::string ds_host16_to_utf8(const uint16_t* units, size_t count) { return CxHostToUtf8(units, count); }

std::string ds_utf8_to_host8(std::string_view utf8) { return CxHost8FromUtf8(utf8); }

std::string ds_host8_to_utf8(std::string_view host8) { return CxHost8ToUtf8(host8); }

// Both walk the texts in place: compares run for every record of a
// directory read.
int ds_fold_compare(std::string_view a, std::string_view b) {
  // The two positions move separately because equal characters can differ in size: a malformed
  // byte matches a written U+FFFD, one byte against three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t p = ds_fold(ds_next(a, &i)), q = ds_fold(ds_next(b, &j));
    if (p != q) return p < q ? -1 : 1;
  }
  // With one text used up, the longer one sorts later: "ab" comes before "ABC".
  if (i < a.size()) return 1;
  return j < b.size() ? -1 : 0;
}

bool ds_fold_begins(std::string_view text, std::string_view prefix) {
  size_t i = 0, j = 0;
  // An empty prefix skips the loop and so begins any text.
  while (j < prefix.size()) {
    if (i >= text.size()) return false;
    if (ds_fold(ds_next(text, &i)) != ds_fold(ds_next(prefix, &j))) return false;
  }
  return true;
}

std::string ds_value_text(const DsValue& v) {
  switch (v.kind) {
    case DsValue::NUM:
      return std::to_string(v.num);
    case DsValue::LIST: {
      // Each element gets a line end, the last one too: {"a","b"} gives "a\nb\n".
      std::string s;
      for (const auto& e : v.list) s += e + "\n";
      return s;
    }
    case DsValue::ITEMS:
      return {};
    default:
      return v.text;
  }
}

static bool ds_is_text(DsValue::Kind k) {
  return k == DsValue::HOST16 || k == DsValue::NATIVE || k == DsValue::HOST8;
}

// The comparable text of a value, copied into *hold only when it is made.
static std::string_view ds_text_view(const DsValue& v, std::string* hold) {
  // The view points into v or into *hold, so both must outlive it and each value being compared
  // needs its own hold.
  if (ds_is_text(v.kind) || v.kind == DsValue::BYTES) return v.text;
  *hold = ds_value_text(v);
  return *hold;
}

bool ds_value_equal(const DsValue& rec, const DsValue& key) {
  if (rec.kind == DsValue::NUM && key.kind == DsValue::NUM) return rec.num == key.num;
  // Bytes match exactly, without folding, and never equal a value of another kind.
  if (rec.kind == DsValue::BYTES || key.kind == DsValue::BYTES)
    return rec.kind == key.kind && rec.text == key.text;
  std::string hold_key, hold_rec;
  // A list in the record matches when one of its elements equals the whole key text; an empty list
  // matches nothing. A list on the key side is not searched this way.
  if (rec.kind == DsValue::LIST) {
    std::string_view k = ds_text_view(key, &hold_key);
    for (const auto& e : rec.list)
      if (ds_fold_compare(e, k) == 0) return true;
    return false;
  }
  // A number against a text compares in decimal, so 42 equals "42" but not "042".
  if (ds_is_text(rec.kind) || ds_is_text(key.kind))
    return ds_fold_compare(ds_text_view(rec, &hold_rec), ds_text_view(key, &hold_key)) == 0;
  return false;
}

// Two numbers order by value, 9 before 10, but a number against a text orders as text, "10" before
// "9". Bytes are folded here too, so a result of 0 does not mean that ds_value_equal holds.
int ds_value_compare(const DsValue& a, const DsValue& b) {
  if (a.kind == DsValue::NUM && b.kind == DsValue::NUM) return a.num < b.num ? -1 : (a.num > b.num ? 1 : 0);
  std::string hold_a, hold_b;
  return ds_fold_compare(ds_text_view(a, &hold_a), ds_text_view(b, &hold_b));
}

namespace {

// A list ends each element with 0 and the whole with one more: {"ab","c"} gives a b 0 c 0 0. Even
// an empty text or list gives one unit, which lets ds_add_value take an empty host vector as "not
// made yet".
std::vector<uint16_t> ds_host_form(const DsValue& v) {
  std::vector<uint16_t> u;
  if (v.kind == DsValue::HOST16) {
    u = ds_utf8_to_host16(v.text);
    u.push_back(0);
  } else if (v.kind == DsValue::LIST) {
    for (const auto& e : v.list) {
      std::vector<uint16_t> one = ds_utf8_to_host16(e);
      u.insert(u.end(), one.begin(), one.end());
      u.push_back(0);
    }
    u.push_back(0);
  }
  return u;
}

}  // namespace

// Must run again if a text changes later, since ds_add_value prefers the stored form to the text.
void ds_prepare_host(DsDir* dir) {
  for (DsRecord& r : dir->recs)
    for (DsField& f : r.fields)
      if (f.v.kind == DsValue::HOST16 || f.v.kind == DsValue::LIST) f.v.host = ds_host_form(f.v);
}

QmRc ds_add_value(QmfField** rec, uint16_t id, const DsValue& v) {
  switch (v.kind) {
    case DsValue::NUM:
      return QmfAddFieldNum(rec, id, QMDS_T_NUM, 0, static_cast<uint32_t>(v.num), 4);
    case DsValue::HOST16:
    case DsValue::LIST: {
      std::vector<uint16_t> made;
      if (v.host.empty()) made = ds_host_form(v);
      const std::vector<uint16_t>& u = v.host.empty() ? made : v.host;
      // The field length has 16 bits: 32767 units make 65534 bytes and fit, while 32768 would wrap
      // to 0.
      if (u.size() * 2 > 0xFFFF) return QM_NO_MEMORY;
      const bool text = v.kind == DsValue::HOST16;
      // For "ab" three units, 6 bytes, are copied and the length then drops to 4. A list keeps its
      // full length, terminators included.
      QmRc rc = QmfAddFieldCopy(rec, id, static_cast<uint16_t>(u.size() * 2), text ? QMDS_T_HOST16 : QMDS_T_LIST,
                                0, u.data());
      // A text's block keeps its terminator; the length, as hosts count it, does not.
      if (rc == QM_OK && text) (*rec)[QmfFieldCount(*rec) - 1].length -= 2;
      return rc;
    }
    case DsValue::NATIVE:
    case DsValue::HOST8: {
      std::string s = v.kind == DsValue::HOST8 ? ds_utf8_to_host8(v.text) : v.text;
      if (s.size() + 1 > 0xFFFF) return QM_NO_MEMORY;
      QmRc rc = QmfAddFieldCopy(rec, id, static_cast<uint16_t>(s.size() + 1),
                                v.kind == DsValue::HOST8 ? QMDS_T_HOST8 : QMDS_T_NATIVE, 0, s.c_str());
      if (rc == QM_OK) (*rec)[QmfFieldCount(*rec) - 1].length -= 1;
      return rc;
    }
    case DsValue::BYTES:
      return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(v.text.size()), QMDS_T_BYTES, 0, v.text.data());
    case DsValue::ITEMS: {
      // Each item is its id and size, low byte first, then its bytes: id 0x0102 with "hi" gives 02
      // 01 02 00 68 69.
      std::string b;
      for (const auto& [iid, bytes] : v.items) {
        b.push_back(static_cast<char>(iid & 0xFF));
        b.push_back(static_cast<char>(iid >> 8));
        b.push_back(static_cast<char>(bytes.size() & 0xFF));
        b.push_back(static_cast<char>(bytes.size() >> 8));
        b += bytes;
      }
      b.append(2, '\0');  // id 0 ends the items
      // This also catches an item too long for its two-byte size, since the total is then over the
      // limit as well.
      if (b.size() > 0xFFFF) return QM_NO_MEMORY;
      return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(b.size()), QMDS_T_BYTES, 0, b.data());
    }
    default:
      return QM_NO_MEMORY;
  }
}

// Each false return comes before *v is written. On success only the kind and its number or text
// are set, so pass a fresh DsValue: an old host form would stay in it.
bool ds_read_field(const QmfField& f, DsValue* v) {
  if (f.vkind == QMF_NUM) {
    v->kind = DsValue::NUM;
    v->num = num_of(f);
    return true;
  }
  if (f.vkind != QMF_BLOCK && f.vkind != QMF_REF) return false;
  const void* p = f.value.p;
  if (!p) return false;
  // A text type stated on the field wins; otherwise the directory's type for the id decides how
  // the block is read.
  unsigned type = (f.type == QMDS_T_HOST16 || f.type == QMDS_T_HOST8 || f.type == QMDS_T_NATIVE)
                      ? f.type
                      : QmdsFieldType(f.id);
  switch (type) {
    case QMDS_T_HOST16: {
      // A length of 6 allows three units, but a zero unit ends the text sooner.
      const auto* u = static_cast<const uint16_t*>(p);
      size_t n = 0;
      // A given length is in bytes without the terminator; 0 means "up to it".
      size_t limit = f.length ? f.length / 2 : QMDS_TEXT_MAX;
      while (n < limit && u[n]) ++n;
      v->kind = DsValue::HOST16;
      v->text = ds_host16_to_utf8(u, n);
      return true;
    }
    case QMDS_T_HOST8: {
      const char* s = static_cast<const char*>(p);
      size_t n = f.length ? strnlen(s, f.length) : strnlen(s, QMDS_TEXT_MAX);
      v->kind = DsValue::HOST8;
      v->text = ds_host8_to_utf8(std::string_view(s, n));
      return true;
    }
    default: {
      // Natives, and numbers that arrive as text.
      const char* s = static_cast<const char*>(p);
      size_t n = f.length ? strnlen(s, f.length) : strnlen(s, QMDS_TEXT_MAX);
      v->kind = DsValue::NATIVE;
      v->text.assign(s, n);
      return true;
    }
  }
}
