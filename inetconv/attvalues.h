// Typed values of an attachment descriptor: small per-attachment facts (the
// Mac file information, the Unix file mode, a MIME type or description
// text, encoding flags, the mark of a kept received header block) held in
// the descriptor's typed-value block and read and written only here.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeAttachment;

// Value types in use.
enum : uint16_t {
  ATT_VALUE_MAC_INFO = 1,       // MacFileInfo, 82 bytes
  ATT_VALUE_UNIX_MODE = 2,      // u16
  ATT_VALUE_MIME_TYPE = 3,      // text
  ATT_VALUE_DESCRIPTION = 4,    // text
  ATT_VALUE_ENC_FLAGS = 5,      // u32
  ATT_VALUE_RECEIVED_KEPT = 6,  // u16: 1 received header block, 2 whole received message
};

// What a kept received message holds (typed value 6). Only the inbound
// conversion sets it; outbound composition reads it to tell a kept header
// block from a host user's attachment of the same name.
enum : uint16_t { ATT_RECEIVED_HEADERS = 1, ATT_RECEIVED_WHOLE = 2 };

// Forms of the block, told by the descriptor's state word: one bare value of
// type 1, one bare value of type 2, or a list of {u16 type; u16 length;
// bytes} entries. Any other state holds no typed value.
enum : uint16_t { ATT_VALUES_BARE_MAC = 2, ATT_VALUES_BARE_MODE = 5, ATT_VALUES_LIST = 9 };

inline constexpr uint16_t ATT_VALUE_ABSENT = 0xFFFF;

// Mac file information (typed value 1), byte offsets as stored.
inline constexpr uint16_t MAC_INFO_SIZE = 82;
enum : uint16_t {
  MAC_INFO_NAME_LEN = 0,
  MAC_INFO_NAME = 1,  // 63 bytes, not terminated
  MAC_INFO_TYPE = 64,
  MAC_INFO_CREATOR = 68,  // "mdos" marks a plain file
  MAC_INFO_FLAGS = 72,
  MAC_INFO_CREATED = 74,   // big-endian
  MAC_INFO_MODIFIED = 78,  // big-endian
};

// The first value of `type`: 0 when found, ATT_VALUE_ABSENT when there is
// none, 0x8101 without a descriptor. *size (when given) is the buffer's room
// on input; a value that fits is copied and *size becomes its length; one
// that does not fit is not copied, *size stays, and the answer is still 0.
[[nodiscard]] QmRc GetAttachmentValue(const CxeAttachment* att, uint16_t type, void* buffer, uint16_t* size);

// Appends a value of `type` (a second value of a type is kept behind the
// first; reads answer the first). 0, or 0x8101 without a descriptor, when
// memory is short, or when the block would reach 65536 bytes.
[[nodiscard]] QmRc AddAttachmentValue(CxeAttachment* att, uint16_t type, const void* data, uint16_t length);
