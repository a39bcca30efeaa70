// The typed values of an attachment descriptor (the Mac file information,
// the Unix mode, the MIME type, the description, the allowed encodings and
// the received-header marker) and the descriptor's own words: its flags,
// its encoding flags and its document-type code. Read and written only here.
#pragma once
#include <cstdint>
#include <string>

#include "cxenv1a/codes.h"

struct CxeAttachment;

// Types of typed values.
enum : uint16_t {
  ATT_VALUE_MAC_INFO = 1,     // MacFileInfo, 82 bytes
  ATT_VALUE_UNIX_MODE = 2,    // u16
  ATT_VALUE_MIME_TYPE = 3,    // NUL-ended text
  ATT_VALUE_DESCRIPTION = 4,  // NUL-ended text
  ATT_VALUE_ENCODING = 5,     // u32 encoding flags
};
// Forms of the typed-value block, as the descriptor's state word tells them.
enum : uint16_t {
  ATT_VALUES_BARE_MAC = 2,   // one bare value of type 1
  ATT_VALUES_BARE_MODE = 5,  // one bare value of type 2
  ATT_VALUES_LIST = 9,       // entries {u16 type; u16 length; bytes}
};
// Answer of GetAttachmentValue for a value that is not there.
inline constexpr QmRc ATT_VALUE_ABSENT = 0xFFFF;
// Length of a MacFileInfo.
inline constexpr uint16_t MAC_FILE_INFO_SIZE = 82;

// The first value of `type` into buffer. *size is the room in and the
// value's length out when it fit (nothing is copied when it does not; the
// answer is still 0); size null only asks whether it is there. 0,
// ATT_VALUE_ABSENT, or 0x8101 without a descriptor.
[[nodiscard]] QmRc GetAttachmentValue(const CxeAttachment* att, uint16_t type, void* buffer, uint16_t* size);
// Appends a value of `type` (a bare value when it is the first and of type 1
// or 2, else a list entry); the block stays below 64 KiB. 0 or 0x8101.
[[nodiscard]] QmRc AddAttachmentValue(CxeAttachment* att, uint16_t type, const void* data, uint16_t length);

// A text value (types 3 and 4) up to its NUL; empty when absent.
std::string attachment_value_text(const CxeAttachment* att, uint16_t type);

// The descriptor's 32-bit words kept in its bytes for the gateway.
enum AttWord : uint32_t {
  ATT_WORD_BEFORE_FLAGS = 0,  // carried with the flags word
  ATT_WORD_FLAGS = 4,         // ATT_FLAG_*
  ATT_WORD_ENCODING = 8,      // ATT_ENC_* (inetconv/attpart.h)
  ATT_WORD_DOC_TYPE = 12,     // document-type code, 0 until detected
};
// Bits of the flags word.
enum : uint32_t {
  ATT_FLAG_NO_CONVERT = 0x1,  // the attachment may not be converted
  ATT_FLAG_PARALLEL = 0x80,   // member of a multipart/parallel group
  ATT_FLAG_ALTERNATIVE = 0x100,
  ATT_FLAG_GROUPS = ATT_FLAG_PARALLEL | ATT_FLAG_ALTERNATIVE,
};
// Document-type code that marks an attachment already holding BinHex text.
inline constexpr uint32_t ATT_DOC_TYPE_BINHEX = 0x032DFCA3;

uint32_t att_word(const CxeAttachment* att, AttWord word);
void att_set_word(CxeAttachment* att, AttWord word, uint32_t value);
