// Typed values and descriptor words of attachments.
#include "inetconv/attvalues.h"

#include <cstring>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

constexpr uint32_t ENTRY_HEAD = 4;
constexpr uint32_t VALUES_MAX = 0xFFFF;

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Copies a found value as GetAttachmentValue promises.
QmRc hand_out(const unsigned char* value, uint16_t length, void* buffer, uint16_t* size) {
  if (size && length <= *size) {
    if (length) std::memcpy(buffer, value, length);
    *size = length;
  }
  return 0;
}

// The length of the block that holds the values (never past its allocation).
uint32_t values_length(const CxeAttachment* a) {
  if (!a->values) return 0;
  const size_t have = _QmmmSize(a->values);
  return have < a->values_length ? static_cast<uint32_t>(have) : a->values_length;
}

}  // namespace

QmRc GetAttachmentValue(const CxeAttachment* att, uint16_t type, void* buffer, uint16_t* size) {
  if (!att) return CXE_OUT_OF_MEMORY;
  const uint32_t length = values_length(att);
  if (length == 0) return ATT_VALUE_ABSENT;
  const auto* block = static_cast<const unsigned char*>(att->values);
  if ((att->state == ATT_VALUES_BARE_MAC && type == ATT_VALUE_MAC_INFO) ||
      (att->state == ATT_VALUES_BARE_MODE && type == ATT_VALUE_UNIX_MODE))
    return hand_out(block, static_cast<uint16_t>(length), buffer, size);
  if (att->state != ATT_VALUES_LIST) return ATT_VALUE_ABSENT;
  for (uint32_t at = 0; at + ENTRY_HEAD <= length;) {
    const uint16_t t = get16(block + at), n = get16(block + at + 2);
    if (at + ENTRY_HEAD + n > length) break;  // a cut entry ends the list
    if (t == type) return hand_out(block + at + ENTRY_HEAD, n, buffer, size);
    at += ENTRY_HEAD + n;
  }
  return ATT_VALUE_ABSENT;
}

QmRc AddAttachmentValue(CxeAttachment* att, uint16_t type, const void* data, uint16_t length) {
  if (!att || (length && !data)) return CXE_OUT_OF_MEMORY;
  const uint32_t old = values_length(att);
  if (old == 0) {
    const bool bare = type == ATT_VALUE_MAC_INFO || type == ATT_VALUE_UNIX_MODE;
    const uint32_t total = bare ? length : ENTRY_HEAD + length;
    if (total == 0 || total > VALUES_MAX) return CXE_OUT_OF_MEMORY;
    auto* block = static_cast<unsigned char*>(_QmmmAlloc(total));
    if (!block) return CXE_OUT_OF_MEMORY;
    unsigned char* at = block;
    if (!bare) {
      put16(block, type);
      put16(block + 2, length);
      at += ENTRY_HEAD;
    }
    if (length) std::memcpy(at, data, length);
    _QmmmFree(att->values);
    att->values = block;
    att->values_length = static_cast<uint16_t>(total);
    att->state =
        bare ? (type == ATT_VALUE_MAC_INFO ? ATT_VALUES_BARE_MAC : ATT_VALUES_BARE_MODE) : ATT_VALUES_LIST;
    return 0;
  }
  const bool was_bare = att->state == ATT_VALUES_BARE_MAC || att->state == ATT_VALUES_BARE_MODE;
  const uint32_t total = old + (was_bare ? ENTRY_HEAD : 0) + ENTRY_HEAD + length;
  if (total > VALUES_MAX) return CXE_OUT_OF_MEMORY;
  auto* block = static_cast<unsigned char*>(_QmmmAlloc(total));
  if (!block) return CXE_OUT_OF_MEMORY;
  uint32_t at = 0;
  if (was_bare) {
    put16(block, att->state == ATT_VALUES_BARE_MAC ? ATT_VALUE_MAC_INFO : ATT_VALUE_UNIX_MODE);
    put16(block + 2, old);
    at = ENTRY_HEAD;
  }
  std::memcpy(block + at, att->values, old);
  at += old;
  put16(block + at, type);
  put16(block + at + 2, length);
  if (length) std::memcpy(block + at + ENTRY_HEAD, data, length);
  _QmmmFree(att->values);
  att->values = block;
  att->values_length = static_cast<uint16_t>(total);
  att->state = ATT_VALUES_LIST;
  return 0;
}

std::string attachment_value_text(const CxeAttachment* att, uint16_t type) {
  char text[VALUES_MAX];
  uint16_t size = sizeof text - 1;
  if (!att || GetAttachmentValue(att, type, text, &size) != 0 || size >= sizeof text) return {};
  return std::string(text, strnlen(text, size));
}

uint32_t att_word(const CxeAttachment* att, AttWord word) {
  uint32_t v = 0;
  std::memcpy(&v, att->reserved58 + word, sizeof v);
  return v;
}

void att_set_word(CxeAttachment* att, AttWord word, uint32_t value) {
  std::memcpy(att->reserved58 + word, &value, sizeof value);
}
