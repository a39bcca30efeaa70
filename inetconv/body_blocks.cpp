// Blocks embedded in plain text: uuencoded files become attachments with
// their name and mode; BinHex blocks are kept as attachments of their text.
#include <strings.h>

#include <cstring>

#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "hostmsg/attwrite.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/passthru.h"
#include "inetconv/body.h"
#include "inetconv/body_private.h"
#include "inetconv/charset_stages.h"
#include "tolvane_strings.h"

namespace {

constexpr uint32_t UU_OUT_BUFFER = 4096;
constexpr uint32_t UU_NAME_ROOM = 80;
constexpr uint32_t BINHEX_BUFFER = 4096;
// The pass-through file: a new read/write file.
constexpr uint16_t UU_PASS_MODE = 0x10E;

int uu_value(char c) { return (static_cast<unsigned char>(c) - 32) & 63; }

// "begin MODE NAME": mode (up to four octal digits, 0 as 0644) and name.
bool uu_begin(const BodyLine& l, uint16_t* mode_r, char* name) {
  uint32_t at = 6;  // after "begin "
  uint32_t mode = 0, digits = 0;
  while (at < l.length && l.text[at] >= '0' && l.text[at] <= '7') {
    if (++digits > 4) return false;
    mode = mode * 8 + static_cast<uint32_t>(l.text[at++] - '0');
  }
  if (digits == 0 || at >= l.length || l.text[at] != ' ') return false;
  ++at;
  const uint32_t n = l.length - at;
  if (n == 0 || n >= UU_NAME_ROOM) return false;
  std::memcpy(name, l.text + at, n);
  name[n] = 0;
  mode &= 0777;
  *mode_r = static_cast<uint16_t>(mode ? mode : 0644);
  return true;
}

// Decodes one data line into out (room for 63 bytes): the bytes produced,
// or -1 for a line that is not uuencoded data.
int uu_line(const BodyLine& l, unsigned char* out) {
  if (l.length == 0 || l.length > UU_LINE_MAX) return -1;
  int count = uu_value(l.text[0]);
  // A count is limited to the groups the line holds.
  const int groups = static_cast<int>((l.length - 1) / 4);
  if (count > groups * 3) count = groups * 3;
  int o = 0;
  for (int g = 0; g < groups && o < count; ++g) {
    const char* p = l.text + 1 + 4 * g;
    const unsigned v = (static_cast<unsigned>(uu_value(p[0])) << 18) | (uu_value(p[1]) << 12) |
                       (uu_value(p[2]) << 6) | static_cast<unsigned>(uu_value(p[3]));
    for (int k = 0; k < 3 && o < count; ++k) out[o++] = static_cast<unsigned char>(v >> (16 - 8 * k));
  }
  return o;
}

QmRc add_kept(CxeCtx* ctx, CxeAttachment* att) {
  if (QmfAddFieldObject(&ctx->msg.message, CXE_FLD_ATT_FIRST, 1, 0, &att->head) == 0) return 0;
  (void)CxeAttachmentZap(ctx, att, nullptr);  // its work file goes with it
  att->head.destroy(att);
  return QM_NO_MEMORY;
}

}  // namespace

namespace {

// Where decoded bytes go: the attachment writer or the pass-through file.
struct UuSink {
  CxeAttachmentIo* io;
  QmioFile* file;
};

QmRc uu_write(const UuSink& sink, const unsigned char* bytes, uint32_t n) {
  if (!n) return 0;
  if (sink.io) return CxePutAttachmentBlock(bytes, static_cast<uint16_t>(n), sink.io, CXE_FORK_DATA);
  uint32_t written = 0;
  const QmRc rc = QmioWrite(sink.file, QMIO_FROM_CURRENT, 0, n, bytes, &written);
  return rc ? rc : written == n ? 0 : QmRc{CXE_FILE_ERROR};
}

// The data lines up to "end" into the sink: true when the block ended well.
bool uu_data(LineReader* r, const UuSink& sink, QmRc* error) {
  unsigned char out[UU_OUT_BUFFER];
  uint32_t used = 0;
  for (;;) {
    if ((*error = LineReaderFill(r))) return false;
    if (body_at_end(r)) return false;
    const BodyLine l = body_next_line(r);
    if (l.length == 0 || l.length > UU_LINE_MAX) return false;
    const unsigned char c = static_cast<unsigned char>(l.text[0]);
    if (c < ' ' || c > 0x60) {
      if (l.length < 3 || strncasecmp(l.text, "end", 3) != 0) return false;
      *error = uu_write(sink, out, used);
      return *error == 0;
    }
    // Written out before a line that may not fit.
    if (used + 64 > UU_OUT_BUFFER) {
      if ((*error = uu_write(sink, out, used))) return false;
      used = 0;
    }
    const int n = uu_line(l, out + used);
    if (n < 0) return false;
    used += static_cast<uint32_t>(n);
  }
}

// The pass-through form: the block is a host message from a peer gateway,
// queued into the host through the pass-through check.
QmRc uu_pass_through(CxeCtx* ctx, LineReader* r) {
  char path[QMIO_PATH_MAX];
  if (CxeGetWorkDir(ctx, path) != 0) return CXE_OUT_OF_MEMORY;
  QmioFile file{};
  if (QmRc rc = QmioPath31CreatePrim(path, "UU", 12, &file, UU_PASS_MODE, 0, 0, _QmioCreate)) return rc;
  QmRc error = 0;
  const bool ok = uu_data(r, UuSink{nullptr, &file}, &error);
  const QmRc closed = QmioClose(&file);
  if (!ok || closed) {
    (void)QmioDelete(path);  // a short or failed copy is never queued
    return error ? error : closed ? closed : QmRc{CX_ATTACHMENT_CONVERT_ERROR};
  }
  (void)CxeLogMsg(ctx, 3, cxe_string(ctx->state->strings, STR_RECEIVED_CONVERTED));  // a log line only
  const QmRc rc = CxeQPassMsg(ctx, path, nullptr);
  (void)QmioDelete(path);  // gone already when it became a problem file
  if (rc == 0) CxeCountAdd(ctx, CXE_EVT_PASS_IN, 1);
  return rc;
}

}  // namespace

QmRc uuDecode(CxeCtx* ctx, LineReader* r, int pass_through, MultipartKind multipart) {
  BodyLine l = body_next_line(r);
  uint16_t mode = 0;
  char name[UU_NAME_ROOM];
  if (pass_through) return uu_pass_through(ctx, r);
  if (!uu_begin(l, &mode, name)) return CX_ATTACHMENT_CONVERT_ERROR;
  char native[UU_NAME_ROOM];
  if (charset_iso2022_to_native(ctx->state->charMap, name, native, sizeof native))
    std::memcpy(name, native, sizeof name);
  (void)CxeLogMsg(ctx, 3, cxe_string(ctx->state->strings, STR_UUENCODED_FILE), name);  // a log line only
  CxeAttachmentIo io;
  CxeAttachment* handle = nullptr;
  if (QmRc rc = CxePutAttachmentOpen(ctx, &io, nullptr, &handle)) return rc;
  QmRc error = 0;
  const bool keep = uu_data(r, UuSink{&io, nullptr}, &error) && !error;
  const QmRc crc = SmtpPutAttachmentClose(ctx, &io, name, SMTP_ATT_FILE, multipart, &mode, keep);
  if (error) return error;
  if (!keep) return CX_ATTACHMENT_CONVERT_ERROR;
  if (crc) return crc;
  return add_kept(ctx, handle);
}

QmRc binHex(CxeCtx* ctx, LineReader* r, MultipartKind multipart) {
  CxeAttachmentIo io;
  CxeAttachment* handle = nullptr;
  if (QmRc rc = CxePutAttachmentOpen(ctx, &io, nullptr, &handle)) return rc;
  auto* buffer = static_cast<unsigned char*>(_QmmmAlloc(BINHEX_BUFFER));
  QmRc error = buffer ? 0 : QM_NO_MEMORY;
  uint32_t used = 0;
  bool started = false, ended = false, bad = false;
  while (!error && !ended && !bad) {
    if ((error = LineReaderFill(r))) break;
    if (body_at_end(r)) break;
    const BodyLine l = body_next_line(r);
    if (!started) {
      if (l.length && l.text[0] == ':') {
        started = true;
        (void)CxeLogMsg(ctx, 3, cxe_string(ctx->state->strings, STR_BINHEX_FILE));  // a log line only
      } else if (l.length && l.text[0] != '(') {
        bad = true;
        break;
      }
    }
    if (started) {
      uint32_t e = l.length;
      while (e > 0 && (l.text[e - 1] == ' ' || l.text[e - 1] == '\t')) --e;
      ended = e > 1 && l.text[e - 1] == ':';
    }
    // Whole lines, each with its line end.
    const uint32_t n = l.full;
    for (uint32_t at = 0; at < n && !error;) {
      const uint32_t k = n - at < BINHEX_BUFFER - used ? n - at : BINHEX_BUFFER - used;
      std::memcpy(buffer + used, l.text + at, k);
      used += k;
      at += k;
      if (used == BINHEX_BUFFER) {
        error = CxePutAttachmentBlock(buffer, static_cast<uint16_t>(used), &io, CXE_FORK_DATA);
        used = 0;
      }
    }
  }
  if (!error && ended && used)
    error = CxePutAttachmentBlock(buffer, static_cast<uint16_t>(used), &io, CXE_FORK_DATA);
  _QmmmFree(buffer);
  // Until the BinHex converter is there, the block stays an attachment of its text.
  const bool keep = ended && !error;
  const QmRc crc = SmtpPutAttachmentClose(ctx, &io, nullptr, SMTP_ATT_FILE, multipart, nullptr, keep);
  if (error) return error;
  if (!keep) return CX_ATTACHMENT_CONVERT_ERROR;
  if (crc) return crc;
  return add_kept(ctx, handle);
}
