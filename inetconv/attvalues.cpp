// The typed-value block of an attachment descriptor: a bare value (types 1
// and 2 only, the form older writers leave) or a list of entries. The block
// is an allocator block of exactly the area's length, so the descriptor's
// transport encoding, which writes the whole block, writes the area.
#include "inetconv/attvalues.h"

#include <cstring>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"

namespace {

constexpr size_t ENTRY_HEAD = 4;
constexpr size_t AREA_MAX = 0xFFFF;

uint16_t get16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void put16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Copies a found value into the caller's buffer when it fits.
QmRc give_value(const unsigned char* data, uint16_t length, void* buffer, uint16_t* size) {
  if (size && length <= *size) {
    if (length) std::memcpy(buffer, data, length);
    *size = length;
  }
  return 0;
}

}  // namespace

QmRc GetAttachmentValue(const CxeAttachment* att, uint16_t type, void* buffer, uint16_t* size) {
  if (!att) return QM_NO_MEMORY;
  const auto* area = static_cast<const unsigned char*>(att->nested_part);
  size_t len = att->nested_part_len;
  if (!area || len == 0) return ATT_VALUE_ABSENT;
  if (_QmmmSize(area) < len) len = _QmmmSize(area);  // a length beyond its block reads no further
  switch (att->state) {
    case ATT_VALUES_BARE_MAC:
    case ATT_VALUES_BARE_MODE: {
      uint16_t bare = att->state == ATT_VALUES_BARE_MAC ? ATT_VALUE_MAC_INFO : ATT_VALUE_UNIX_MODE;
      if (type != bare) return ATT_VALUE_ABSENT;
      return give_value(area, static_cast<uint16_t>(len), buffer, size);
    }
    case ATT_VALUES_LIST:
      for (size_t at = 0; at + ENTRY_HEAD <= len;) {
        uint16_t t = get16(area + at), n = get16(area + at + 2);
        if (at + ENTRY_HEAD + n > len) break;  // a cut entry ends the list
        if (t == type) return give_value(area + at + ENTRY_HEAD, n, buffer, size);
        at += ENTRY_HEAD + n;
      }
      return ATT_VALUE_ABSENT;
    default:
      return ATT_VALUE_ABSENT;
  }
}

QmRc AddAttachmentValue(CxeAttachment* att, uint16_t type, const void* data, uint16_t length) {
  if (!att || (length && !data)) return QM_NO_MEMORY;
  auto* area = static_cast<unsigned char*>(att->nested_part);
  if (!area || att->nested_part_len == 0) {
    bool bare = type == ATT_VALUE_MAC_INFO || type == ATT_VALUE_UNIX_MODE;
    size_t need = bare ? length : ENTRY_HEAD + length;
    if (need == 0) need = ENTRY_HEAD + length;  // an empty bare value could not be told from no area
    auto* block = static_cast<unsigned char*>(_QmmmAlloc(need));
    if (!block) return QM_NO_MEMORY;
    if (need == length) {
      std::memcpy(block, data, length);
      att->state = type == ATT_VALUE_MAC_INFO ? ATT_VALUES_BARE_MAC : ATT_VALUES_BARE_MODE;
    } else {
      put16(block, type);
      put16(block + 2, length);
      if (length) std::memcpy(block + ENTRY_HEAD, data, length);
      att->state = ATT_VALUES_LIST;
    }
    _QmmmFree(att->nested_part);
    att->nested_part = block;
    att->nested_part_len = static_cast<uint16_t>(need);
    return 0;
  }
  size_t old = att->nested_part_len;
  bool bare = att->state == ATT_VALUES_BARE_MAC || att->state == ATT_VALUES_BARE_MODE;
  size_t total = old + (bare ? ENTRY_HEAD : 0) + ENTRY_HEAD + length;
  if (total > AREA_MAX) return QM_NO_MEMORY;
  auto* block = static_cast<unsigned char*>(_QmmmAlloc(total));
  if (!block) return QM_NO_MEMORY;
  size_t at = 0;
  if (bare) {
    put16(block, att->state == ATT_VALUES_BARE_MAC ? ATT_VALUE_MAC_INFO : ATT_VALUE_UNIX_MODE);
    put16(block + 2, static_cast<uint16_t>(old));
    at = ENTRY_HEAD;
  }
  std::memcpy(block + at, area, old);
  at += old;
  put16(block + at, type);
  put16(block + at + 2, length);
  if (length) std::memcpy(block + at + ENTRY_HEAD, data, length);
  _QmmmFree(att->nested_part);
  att->nested_part = block;
  att->nested_part_len = static_cast<uint16_t>(total);
  att->state = ATT_VALUES_LIST;
  return 0;
}
