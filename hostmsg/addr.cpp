// The address record, host strings and element lists, value conversions by
// directory field type, and the envelope recipient list accessors.
#include "hostmsg/addr.h"

#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/state.h"

namespace {

// Room added to every converted block beyond what the text needs.
constexpr size_t SPARE_BYTES = 10;

void free_block(void* p) {
  if (p) _QmmmFree(p);
}

// Takes the pointer by reference and clears it, so freeing the same record twice finds nothing
// left to free.
template <typename T>
void free_owned(T*& p) {
  free_block(p);
  p = nullptr;
}

void* copy_host8(const uint8_t* s) {
  const size_t room = QmS6StrLen(s) + SPARE_BYTES;
  auto* out = static_cast<uint8_t*>(_QmmmAlloc(room));
  if (out) (void)QmS6StrCopy(out, s, room);
  return out;
}

void* copy_host16(const uint16_t* w) {
  // QmWS6StrLen gives bytes, not units, so the length isn't doubled; the spare bytes cover the
  // terminator.
  const size_t room = QmWS6StrLen(w) + SPARE_BYTES;
  auto* out = static_cast<uint16_t*>(_QmmmAlloc(room));
  if (out) (void)QmWS6StrCopy(out, w, room);
  return out;
}

void* host8_to_host16(const uint8_t* s) {
  // Every host 8-bit byte is given room for one 16-bit unit: 5 bytes of text get a block of 20.
  const size_t room = 2 * static_cast<size_t>(QmS6StrLen(s)) + SPARE_BYTES;
  auto* out = static_cast<uint16_t*>(_QmmmAlloc(room));
  if (out) (void)QmS6toWS6(s, out, room);
  return out;
}

void* host16_to_host8(const uint16_t* w) {
  // One host 16-bit unit becomes at most 4 host 8-bit bytes.
  const size_t room = 2 * static_cast<size_t>(QmWS6StrLen(w)) + SPARE_BYTES;
  auto* out = static_cast<uint8_t*>(_QmmmAlloc(room));
  if (out) (void)QmWS6toS6(w, out, room);
  return out;
}

void* native_to_host8(const char* s) {
  const size_t len = std::strlen(s);
  const size_t room = 2 * len + SPARE_BYTES;
  // The converter takes its room as a 16-bit number, so longer texts are refused rather than
  // having the size wrap: 32762 bytes need 65534 and pass, 32763 need 65536 and give null.
  if (room > 0xFFFF) return nullptr;
  auto* out = static_cast<uint8_t*>(_QmmmAlloc(room));
  if (!out) return nullptr;
  uint16_t in = CX_LEN_TO_NUL;
  uint16_t produced = static_cast<uint16_t>(room);
  if (QmxltNativeTo6(s, &in, out, &produced) != 0) {
    _QmmmFree(out);
    return nullptr;
  }
  return out;
}

// Without keep the source is freed and the caller's pointer cleared. The converters call this
// whether or not they got a result, so a failed conversion can also use up its input.
void consume(void** value, int keep) {
  if (keep) return;
  free_block(*value);
  *value = nullptr;
}

unsigned type_of(const QmfField* f) { return QmdsFieldType(f->id) & 0xFF; }

// Gives null for numbers, objects and missing fields, so callers need only one test before they
// treat a value as text.
const void* text_of(const QmfField* f) {
  if (!f || (f->vkind != QMF_BLOCK && f->vkind != QMF_REF)) return nullptr;
  return f->value.p;
}

// The length counts bytes without the terminator for native text, cut to 65535 to fit 16 bits. A
// type that isn't text gives 0.
uint16_t length_in_bytes(unsigned type, const void* value) {
  switch (type) {
    case CXE_TEXT_HOST8:
      return QmS6StrLen(static_cast<const uint8_t*>(value));
    case CXE_TEXT_HOST16:
      return QmWS6StrLen(static_cast<const uint16_t*>(value));
    case CXE_TEXT_NATIVE: {
      const size_t n = std::strlen(static_cast<const char*>(value));
      return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
    }
    default:
      return 0;
  }
}

// Replaces the field's value with an owned block (null leaves it empty).
QmRc set_value(QmfField* field, void* block) {
  // Only a QMF_BLOCK value belongs to the field; a reference is replaced without being freed. The
  // new block must not be the old one, which is gone after this line.
  if (field->vkind == QMF_BLOCK) free_block(field->value.p);
  field->value.p = block;
  field->vkind = QMF_BLOCK;
  field->length = block ? length_in_bytes(type_of(field), block) : 0;
  // A null block may come from a failed conversion as well as from lack of memory; both give the
  // same code, and the old value is already gone.
  return block ? 0 : CXE_OUT_OF_MEMORY;
}

// Any text form into a new block of the target form, or null.
void* convert_any(const void* value, unsigned from, unsigned to, bool* convertible) {
  *convertible = true;
  // Dropping const is harmless because both converters are called with keep set, so they neither
  // free nor clear the source.
  void* v = const_cast<void*>(value);
  if (from == CXE_TEXT_NATIVE) return convert_string_native(&v, 1, from, to);
  if (to == CXE_TEXT_NATIVE) {
    *convertible = false;
    return nullptr;
  }
  if ((from != CXE_TEXT_HOST8 && from != CXE_TEXT_HOST16) || (to != CXE_TEXT_HOST8 && to != CXE_TEXT_HOST16)) {
    *convertible = false;
    return nullptr;
  }
  return convert_string_type(&v, 1, from, to);
}

// The value as a new host 16-bit block; *convertible false when its form
// cannot become host 16-bit text.
uint16_t* value_as_ws6(const QmfField* f, bool* convertible) {
  const void* v = text_of(f);
  if (!v) {
    *convertible = false;
    return nullptr;
  }
  const unsigned type = type_of(f);
  if (type == CXE_TEXT_NATIVE) {
    // Native directory values are not compared as host text.
    *convertible = false;
    return nullptr;
  }
  return static_cast<uint16_t*>(convert_any(v, type, CXE_TEXT_HOST16, convertible));
}

}  // namespace

// Overwrites the pointers without freeing them, so a record that already holds blocks must go
// through CxeAddrFree first.
void CxeAddrInit(CxeAddr* addr) { *addr = CxeAddr{}; }

// Frees what the record owns but not the record itself, which stays with the caller. Nested
// forward records were allocated, so those are freed as well.
void CxeAddrFree(CxeAddr* addr) {
  free_owned(addr->aliasType);
  free_owned(addr->domain);
  free_owned(addr->postOffice);
  free_owned(addr->userId);
  free_owned(addr->linkForeignId);
  free_owned(addr->poForeignName);
  free_owned(addr->foreignParts);
  free_owned(addr->userForeignName);
  for (size_t i = 0; i < CXE_ADDR_ATTR_SLOTS; ++i) {
    // This slot holds another address record, not a plain block; freeing it here would leak
    // everything inside that record.
    if (i == CXE_ADDR_ATTR_FORWARD) continue;
    free_owned(addr->attributes[i]);
  }
  // A forward chain is walked, not recursed, so no directory content can
  // make the free run deep.
  CxeAddr* next = cxe_addr_forward(addr);
  addr->attributes[CXE_ADDR_ATTR_FORWARD] = nullptr;
  while (next) {
    CxeAddr* nested = next;
    // The next link is saved and the slot cleared before the nested free, so that call finds no
    // chain of its own. For A to B to C, B is detached from C and freed, then C, never more than
    // one call deep.
    next = cxe_addr_forward(nested);
    nested->attributes[CXE_ADDR_ATTR_FORWARD] = nullptr;
    nested->aliasType = nullptr;  // a nested record never owns one
    CxeAddrFree(nested);
    _QmmmFree(nested);
  }
}

uint16_t ws6_to_native_char(uint16_t ch) { return QmCh6Getnative(ch); }

uint16_t native_to_ws6_char(uint16_t ch) { return QmCh6Getqm(ch); }

uint16_t* native_to_ws6_dup(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text);
  auto* out = static_cast<uint16_t*>(_QmmmAlloc((n + 1) * sizeof(uint16_t)));
  if (!out) return nullptr;
  // Each byte becomes exactly one unit, so "ab" takes three units with the terminator. The
  // unsigned cast keeps bytes from 0x80 up from turning into large sign-extended values.
  for (size_t i = 0; i < n; ++i) out[i] = native_to_ws6_char(static_cast<unsigned char>(text[i]));
  out[n] = 0;
  return out;
}

int ws6_cmp(const uint16_t* a, const uint16_t* b) { return QmWS6Cmp(a, b); }

int ws6_cmp_null_safe(const uint16_t* a, const uint16_t* b) {
  // A null on either side, or on both, counts as different, so the result 1 says nothing about
  // order here.
  if (!a || !b) return 1;
  return ws6_cmp(a, b);
}

// Copies the terminator too, so the target needs room for one unit more than the returned length.
uint16_t ws6_copy(uint16_t* target, const uint16_t* source) {
  const uint16_t n = ws6_len(source);
  std::memcpy(target, source, (static_cast<size_t>(n) + 1) * sizeof(uint16_t));
  return n;
}

uint16_t ws6_len(const uint16_t* text) {
  const size_t n = ws6Units(text);
  return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
}

uint16_t ws6_len_null_safe(const uint16_t* text) { return text ? ws6_len(text) : 0; }

size_t native_len(const char* text) { return std::strlen(text); }

// Steps over the element and its terminator. The caller must first check that the element isn't
// the empty one closing the list, as this would step past the end.
const uint16_t* ws6_list_next(const uint16_t* element) { return element + ws6Units(element) + 1; }

const uint16_t* ws6_list_skip(const uint16_t* list, int n) {
  // Stops at the closing zero, so an n beyond the last element gives the empty end of the list.
  for (int i = 0; i < n && *list; ++i) list = ws6_list_next(list);
  return list;
}

// Counts units up to but not including the closing zero. The list "ab", "c" is stored as a b 0 c 0
// 0, and the walk goes from 0 to 3 to 5, giving 5.
uint16_t ws6_list_len(const uint16_t* list) {
  const uint16_t* p = list;
  while (*p) p = ws6_list_next(p);
  const size_t n = static_cast<size_t>(p - list);
  return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
}

uint16_t ws6_list_copy(uint16_t* target, const uint16_t* source) {
  const uint16_t n = ws6_list_len(source);
  std::memcpy(target, source, (static_cast<size_t>(n) + 1) * sizeof(uint16_t));
  return n;
}

int ws6_list_cmp(const uint16_t* a, const uint16_t* b) {
  static const uint16_t empty = 0;
  while (*a || *b) {
    // A list that has ended is compared as an empty text, so an extra element in the longer list
    // makes the two differ. The result is only 0 or 1, not an order.
    if (ws6_cmp(*a ? a : &empty, *b ? b : &empty) != 0) return 1;
    if (*a) a = ws6_list_next(a);
    if (*b) b = ws6_list_next(b);
  }
  return 0;
}

// The caller owns the result. With keep set the source stays untouched; otherwise it is moved or
// freed and *value becomes null.
void* convert_string_type(void** value, int keep, unsigned from, unsigned to) {
  if (!*value) return nullptr;
  void* result = nullptr;
  if (from == to) {
    // The same form without keep needs no copy: the block itself changes hands.
    if (!keep) {
      result = *value;
      *value = nullptr;
      return result;
    }
    if (from == CXE_TEXT_HOST8) return copy_host8(static_cast<const uint8_t*>(*value));
    if (from == CXE_TEXT_HOST16) return copy_host16(static_cast<const uint16_t*>(*value));
    return nullptr;
  }
  if (from == CXE_TEXT_HOST8 && to == CXE_TEXT_HOST16) {
    result = host8_to_host16(static_cast<const uint8_t*>(*value));
  } else if (from == CXE_TEXT_HOST16 && to == CXE_TEXT_HOST8) {
    result = host16_to_host8(static_cast<const uint16_t*>(*value));
  }
  consume(value, keep);
  return result;
}

void* convert_string_native(void** value, int keep, unsigned from, unsigned to) {
  // Leaves before consume(), so when neither side is native the source stays with the caller even
  // without keep.
  if (from != CXE_TEXT_NATIVE && to != CXE_TEXT_NATIVE) return nullptr;
  if (!*value) return nullptr;
  if (from == CXE_TEXT_NATIVE && to == CXE_TEXT_NATIVE && !keep) {
    void* result = *value;
    *value = nullptr;
    return result;
  }
  void* result = nullptr;
  if (from == CXE_TEXT_NATIVE) {
    const char* text = static_cast<const char*>(*value);
    if (to == CXE_TEXT_NATIVE) {
      const size_t n = std::strlen(text) + 1;
      result = _QmmmAlloc(n);
      if (result) std::memcpy(result, text, n);
    } else if (to == CXE_TEXT_HOST16) {
      result = native_to_ws6_dup(text);
    } else if (to == CXE_TEXT_HOST8) {
      result = native_to_host8(text);
    }
  }
  consume(value, keep);
  return result;
}

// The new block is made before set_value frees the old one, so source and target may be the same
// field.
QmRc field_copy_value(QmfField* target, const QmfField* source) {
  const void* v = text_of(source);
  bool convertible = false;
  void* block = v ? convert_any(v, type_of(source), type_of(target), &convertible) : nullptr;
  return set_value(target, block);
}

QmRc field_set_ws6_copy(QmfField* field, const uint16_t* text) {
  bool convertible = false;
  void* block = text ? convert_any(text, CXE_TEXT_HOST16, type_of(field), &convertible) : nullptr;
  return set_value(field, block);
}

QmRc field_set_ws6(QmfField* field, const uint16_t* text) { return field_set_ws6_copy(field, text); }

QmRc field_set_native(QmfField* field, const char* text) {
  void* v = const_cast<char*>(text);
  void* block = text ? convert_string_native(&v, 1, CXE_TEXT_NATIVE, type_of(field)) : nullptr;
  return set_value(field, block);
}

// Returns a new block that the caller frees, or null when the field has no text, holds native text
// or can't be converted.
uint16_t* field_get_ws6(const QmfField* field) {
  bool convertible = false;
  return value_as_ws6(field, &convertible);
}

char* field_get_native(const QmfField* field) {
  const void* v = text_of(field);
  if (!v || type_of(field) != CXE_TEXT_NATIVE) return nullptr;
  void* copy = const_cast<void*>(v);
  return static_cast<char*>(convert_string_native(&copy, 1, CXE_TEXT_NATIVE, CXE_TEXT_NATIVE));
}

// A result of 0 therefore doesn't prove that the texts match: a missing field, a null text and a
// failed conversion give it too.
int field_cmp_ws6(const QmfField* field, const uint16_t* text) {
  if (!field || !text) return 0;
  bool convertible = false;
  uint16_t* w = value_as_ws6(field, &convertible);
  if (!w) return 0;  // what cannot be compared counts as equal
  const int rc = ws6_cmp(w, text);
  _QmmmFree(w);
  return rc;
}

int field_cmp_field(const QmfField* a, const QmfField* b) {
  if (!a || !b) return 0;
  bool convertible = false;
  uint16_t* wa = value_as_ws6(a, &convertible);
  uint16_t* wb = value_as_ws6(b, &convertible);
  const int rc = (wa && wb) ? ws6_cmp(wa, wb) : 0;
  // Either copy may be null while the other was made, so both go through the null-tolerant free.
  free_block(wa);
  free_block(wb);
  return rc;
}

// Ignores its arguments and gives the same answer each time, so no two entries ever compare as
// equal.
QmRc recip_list_cmp(void* /*context*/, const void* /*a*/, const void* /*b*/) { return QM_CMP_GREATER; }

void* recip_list_get(QmdlList* list, uint16_t which) {
  if (!list) return nullptr;
  return QmdlGet(list, which);
}

void* recip_list_first(CxeCtx* ctx, QmdlList** list_r) {
  const CxeCurrentMsg& m = ctx->msg;
  // An envelope that is the message record itself counts as having no separate recipient list.
  if (!m.envelope || m.envelope == m.message) return nullptr;
  QmfField* f = QmfLocateField(CXE_FLD_RECIPIENTS, m.envelope);
  // Only an object value can hold a list; for other kinds value.p must not be read as an object
  // head.
  if (!f || f->vkind != QMF_OBJECT) return nullptr;
  QmdlList* list = QmdlFromObject(static_cast<const QmfObjectHead*>(f->value.p));
  if (!list) return nullptr;
  *list_r = list;
  // *list_r is set only once a list has been found, so callers should start it at null. It is also
  // set when the list turns out to have no first entry.
  return recip_list_get(list, QMDL_FIRST);
}

// The list is the only argument, so the position is kept in the list itself and two walks over the
// same list would disturb each other.
void* recip_list_next(QmdlList* list) { return recip_list_get(list, QMDL_NEXT); }
