// File and sound attachments of a composed message: the encoding chosen
// from what the MIME type map allows and what the content is, then the part
// (MIME) or the uuencoded or inline text (without MIME) written into the
// thread block's output stream; and the alternative and parallel groups
// that attachments form.
#pragma once
#include <cstdint>
#include <string>

#include "cxenv1a/codes.h"
#include "inetconv/attclose.h"

struct CxeCtx;
struct CxeAttachment;

// Encoding flags of an attachment (its encoding flags word and typed value 5).
enum : uint32_t {
  ATT_ENC_PLAIN = 0x1,
  ATT_ENC_BASE64 = 0x2,
  ATT_ENC_QP = 0x4,
  ATT_ENC_QP_SAFE = 0x8,  // quoted-printable with the safe set encoded too
  ATT_ENC_UUENCODE = 0x10,
  ATT_ENC_MACBINARY = 0x20,  // never written
  ATT_ENC_BINHEX = 0x40,
  ATT_ENC_APPLE_SINGLE = 0x80,
  ATT_ENC_APPLE_DOUBLE = 0x100,
  ATT_ENC_NO_FIX_EOL = 0x200,  // text sent without its line ends made CR LF
  ATT_ENC_CONVERT = 0x400,     // may be converted to plain text first
  ATT_ENC_NO_CONVERT = 0x800,  // a map option: takes 0x400 away
  ATT_ENC_MAC_ALL = 0x1E0,
  ATT_ENC_NON_MAC = 0x1F,
  ATT_ENC_LOW_NINE = 0x1FF,
};

// The descriptor's 32-bit words the outbound side keeps in its reserved
// bytes (stored with it): the group flags word (inetconv/attclose.h), the
// encoding flags and the document-type code.
enum AttWord : uint32_t {
  ATT_WORD_FLAGS = ATT_GROUP_FLAGS_AT,  // ATT_GROUP_*
  ATT_WORD_ENCODING = 4,                // ATT_ENC_*
  ATT_WORD_DOC_TYPE = 8,                // 0 until detected
};
uint32_t att_word(const CxeAttachment* att, AttWord word);
void att_set_word(CxeAttachment* att, AttWord word, uint32_t value);
inline constexpr uint32_t ATT_GROUP_BOTH = ATT_GROUP_PARALLEL | ATT_GROUP_ALTERNATIVE;
// Document-type code that marks an attachment already holding BinHex text.
inline constexpr uint32_t ATT_DOC_TYPE_BINHEX = 0x032DFCA3;
// A text value (MIME type, description) up to its NUL; empty when absent.
std::string attachment_value_text(const CxeAttachment* att, uint16_t type);

// Lines of a text that may go out as it is are shorter than this.
inline constexpr uint32_t ATT_PLAIN_LINE_LIMIT = 101;
// Above this share of 7-bit bytes, text with short lines goes quoted-printable.
inline constexpr uint16_t ATT_QP_MIN_PERCENT = 89;
// A message names at most this many sound attachments.
inline constexpr uint16_t ATT_SOUND_MAX = 998;
// Longest names in a uuencode begin line (with its NUL) and in a banner.
inline constexpr uint32_t ATT_UU_NAME_ROOM = 50;
inline constexpr uint32_t ATT_BANNER_NAME_ROOM = 513;
// Mode of a uuencoded attachment without one of its own (octal 644).
inline constexpr uint16_t ATT_UNIX_MODE_DEFAULT = 0x1A4;

// Writes one file or sound attachment. 0 or the reader's, stage's or
// stream's failure; a failed conversion (to text or BinHex) is none.
[[nodiscard]] QmRc AddAttachment(CxeCtx* ctx, CxeAttachment* att);
// Reduces the attachment's encoding flags to the one encoding it goes out
// in, written back into the attachment and into *flags_r. 0 or a read error.
[[nodiscard]] QmRc ChooseAttachmentEncoding(CxeCtx* ctx, CxeAttachment* att, uint32_t* flags_r);
// Names a sound attachment, asks the MIME type map (unless the attachment
// carries its typed values already) and sets its encoding flags. 0, 0x8101
// or NameSoundAttachment's failure.
[[nodiscard]] QmRc AttachmentMimeType(CxeCtx* ctx, CxeAttachment* att);
// "SOUNDnnn.WAV" from the thread block's counter of the message being
// composed. 0, 0x8101, or CX_GENERAL_ERROR (0x61FF) past 998 of them.
[[nodiscard]] QmRc NameSoundAttachment(CxeCtx* ctx, CxeAttachment* att);
// The lines before an attachment sent inline without MIME.
void WriteInlineAttachmentBanner(CxeCtx* ctx, const CxeAttachment* att);
// Typed value 2, else octal 644.
uint16_t AttachmentUnixMode(const CxeAttachment* att);
// The display name as native text of at most room - 1 bytes, controls made
// blanks: host 16-bit text as the host writes it, or native text as some
// writers leave it. Empty without a name.
std::string attachment_name_text(const CxeAttachment* att, uint32_t room);

// The group of attachments open while a message's attachments are written.
struct AttachmentGroup {
  uint32_t open;  // ATT_GROUP_PARALLEL or ATT_GROUP_ALTERNATIVE; 0 none
  char* saved;    // the boundary of the enclosing multipart
};
// Closes the open group when the attachment cannot join it and opens the
// one its group flag asks for. 0 or the stream's failure.
[[nodiscard]] QmRc attachment_group_step(CxeCtx* ctx, AttachmentGroup* group, CxeAttachment* att);
// Closes a group that is still open (only when result is 0) and always
// restores the enclosing boundary; answers result or the close's failure.
[[nodiscard]] QmRc attachment_group_end(CxeCtx* ctx, AttachmentGroup* group, QmRc result);
