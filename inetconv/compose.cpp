// Message composition: header block, MIME structure, nested messages.
#include "inetconv/compose.h"

#include <strings.h>
#include <cstdio>
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "engine/datetext.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/stages.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/attread.h"
#include "hostmsg/encap.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/recipients.h"
#include "hostmsg/stdmsg.h"
#include "inetconv/agent.h"
#include "inetconv/attpart.h"
#include "inetconv/attvalues.h"
#include "inetconv/bodytext.h"
#include "inetconv/charset_detect.h"
#include "inetconv/charset_out.h"
#include "inetconv/charset_single.h"
#include "inetconv/headerwords.h"
#include "inetconv/linestages.h"
#include "inetconv/mimetype.h"
#include "inetconv/outbound.h"
#include "inetconv/recipaddr.h"
#include "inetconv/streamends.h"
#include "inetconv/textstream.h"
#include "tolvane_strings.h"

namespace {

// Writes one host message as Internet mail text: header block, body, attachments and, by
// recursion, the messages nested in it. AddMessageAndAttachments drives the work: it looks for a
// kept received header block, lets AddHeaders write the header and pick the MIME structure, then
// adds the body and the attachments in field order and closes the multipart. The writers return
// the output stream's error field as their result. The thread block carries the state between
// calls: the current boundary, the nesting depth and the open parts, which have to be saved and
// put back around a nested message.
constexpr const char* TAG = "SmtpSend";
constexpr const char* DATE_PATTERN = "%6, 1 %3 4 %7:9:# |";
// Field ids the composition reads.
constexpr uint16_t F_CREATED = 45;
constexpr uint16_t F_SENT = 34;
constexpr uint16_t F_DISPLAY = 61;
constexpr uint16_t F_FLAGS = 103;
constexpr uint16_t F_SUBJECT = 116;
constexpr uint32_t F103_CONCEALED = 0x2;
// Room after which a header value no longer shares the stream's buffer.
constexpr uint32_t STREAM_SPARE = 512;
// Mix: a table and seed of this program.
constexpr unsigned char MIX_TABLE[4] = {0x5A, 0xC3, 0x1E, 0x97};
constexpr unsigned char MIX_SEED = 0x6D;
// Entries a list of a nested message takes.
constexpr uint32_t NESTED_LIST_MAX = 101;
// Stage buffers of a kept header block's copy.
constexpr uint16_t COPY_BUFFER = 4096;

const char* text_of(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

const QmfField* field_of(QmfField* record, uint16_t id) { return record ? QmfLocateField(id, record) : nullptr; }

uint32_t number_of(QmfField* record, uint16_t id, uint32_t fallback) {
  const QmfField* f = field_of(record, id);
  // A block or reference field holds a pointer, which makes no sense as a number, so such a field
  // counts as absent and yields the fallback.
  if (!f || f->vkind == QMF_BLOCK || f->vkind == QMF_REF) return fallback;
  return f->value.u;
}

bool is_nested_kind(uint16_t kind) { return (kind & CXE_ATT_KIND_NESTED_BITS) != 0; }

std::string to_hex8(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

}  // namespace

// ---- small writers ----

void stream_write_text(OutputStream* stream, std::string_view text) {
  // Pieces of at most OUTPUT_STREAM_BUFFER bytes also keep the length within 32 bits. The outcome
  // of a write is not looked at here; callers return stream->error afterwards.
  while (!text.empty()) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), OUTPUT_STREAM_BUFFER));
    OutputStreamWrite(stream, text.data(), n);
    text.remove_prefix(n);
  }
}

void compose_write(CxeCtx* ctx, std::string_view text) {
  OutputStream* s = agent_thread(ctx)->stream;
  // With fewer than 512 bytes left in the buffer, a text over 64 bytes starts in an emptied one;
  // shorter texts still go into what is left.
  if (s->used + STREAM_SPARE > OUTPUT_STREAM_BUFFER && text.size() > 64) OutputStreamFlush(s);
  stream_write_text(s, text);
}

void header_clean(std::string* text) {
  // Blanks replace the controls one for one, so the length stays the same. A CR or LF inside a
  // value would otherwise start a new header line; bytes from 0x80 up pass unchanged.
  for (char& c : *text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
}

uint16_t SevenBitPercent(const unsigned char* text, uint32_t length) {
  if (length == 0) return 100;
  uint32_t low = 0;
  for (uint32_t i = 0; i < length; ++i) low += text[i] < 0x80;
  // The division rounds down, so 100 means that no byte has its high bit set: 199 of 200 gives 99.
  // The 64-bit product keeps long texts from overflowing before the division.
  return static_cast<uint16_t>(static_cast<uint64_t>(low) * 100 / length);
}

std::string GetFieldText(QmfField* record, uint16_t id) {
  const QmfField* f = field_of(record, id);
  if (!f || (f->vkind != QMF_BLOCK && f->vkind != QMF_REF) || !f->value.p) return {};
  // Host 8-bit text may hold NULs inside its functions: only the
  // terminating ones go.
  const char* p = static_cast<const char*>(f->value.p);
  // A block's length is its allocated size, while a reference carries its length in the field.
  // Numeric and missing fields have already returned an empty string.
  size_t n = f->vkind == QMF_BLOCK ? _QmmmSize(f->value.p) : f->length;
  while (n && p[n - 1] == 0) --n;
  return std::string(p, n);
}

std::string HostNameToText(const void* name, uint32_t room) {
  if (!name || room < 2) return {};
  std::string out(room, '\0');
  uint16_t length = 0xFFFF;  // up to the text's own NUL
  // One byte of the room stays free for a NUL, so a room of 81 lets the converter make at most 80
  // bytes. The cap keeps a large room within 16 bits.
  uint16_t made = static_cast<uint16_t>(std::min<uint32_t>(room - 1, 0xFFFE));
  if (QmxltW6ToNative(static_cast<const uint16_t*>(name), &length, out.data(), &made) != 0) return {};
  out.resize(strnlen(out.c_str(), made));
  header_clean(&out);
  return out;
}

std::string QuoteFileName(std::string_view name) {
  std::string q = "\"";
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '"') {
      q += "\\\"";
    } else if (c == '\\' && i + 1 < name.size()) {
      // A backslash takes the next character along: a\b becomes a\\\b, which a reader of quoted
      // pairs turns back into a\b. Skipping that character here means a quote after a backslash is
      // escaped just once.
      q += "\\\\\\";
      q += name[++i];
    } else {
      q += c;
    }
  }
  return q + "\"";
}

int compose_subject_concealed(QmfField* record) {
  // Both conditions count: a flagged message without a subject is not concealed, so AddHeaders
  // writes no placeholder subject for it.
  return (number_of(record, F_FLAGS, 0) & F103_CONCEALED) && !GetFieldText(record, F_SUBJECT).empty();
}

uint32_t compose_body_mask(QmfField* record) {
  // Preset because the result of the read is dropped: unless the call stores another class, the
  // message is treated as mail and only its text is rendered.
  uint16_t klass = CXE_CLASS_MAIL;
  (void)read_field76_level(record, &klass);
  if (klass == CXE_CLASS_MAIL) return CXE_STD_TEXT;
  uint32_t mask = 0x03FFFFFFu & ~CXE_STD_HEADER_LINE;
  // Takes F116 out of the rendered body when AddHeaders puts a placeholder in the Subject line;
  // otherwise the body mask would still ask for it.
  if (compose_subject_concealed(record)) mask &= ~CXE_STD_F116;
  return mask;
}

// ---- header text ----

namespace {

// The charset a text goes out in, after the switches.
CharsetId outbound_charset(CxeCtx* ctx, const DetectState& ds) {
  CharsetId cs = static_cast<CharsetId>(ds.result);
  // The KOI8-R switch depends on the agent's configuration, while ISO-2022-KR is replaced by
  // EUC-KR in every case. Conversion and encoded-word labels both use this result, so they agree.
  if (cs == CHARSET_ISO_8859_5 && agent_record(ctx)->useKoi8) cs = CHARSET_KOI8_R;
  if (cs == CHARSET_ISO_2022_KR) cs = CHARSET_EUC_KR;
  return cs;
}

// Host 8-bit text converted into the charset (8-bit bytes).
std::string host_to_charset(CxeCtx* ctx, std::string_view host, CharsetId cs) {
  std::string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(host.data());
  size_t left = host.size();
  CharsetState st{};
  // Only the multi-byte converters need the state. It lives outside the loop because an escape or
  // shift made in one piece still holds in the next.
  if (cs >= CHARSET_ISO_2022_JP) CharsetOutInit(&st, cs, ctx->state->charMap, CHARSET_NONE);
  unsigned char buf[1024];
  while (left) {
    uint16_t count = static_cast<uint16_t>(std::min<size_t>(left, 256));
    uint16_t room = sizeof buf;
    // The id's number picks the converter: below 12 the single-byte tables, 16 to 19 EUC, all
    // others ISO-2022. Renumbering CharsetId would send text to the wrong one.
    if (cs < CHARSET_ISO_2022_JP) {
      HostToSingleByteData d{0, cs == CHARSET_US_ASCII ? uint32_t{CHARSET_ISO_8859_1} : uint32_t{cs}};
      (void)HostToSingleByte(&d, p, &count, buf, &room);  // always 0
    } else if (cs >= CHARSET_EUC_CN && cs <= CHARSET_EUC_TW) {
      if (HostToEuc(&st, p, &count, buf, &room)) break;
    } else {
      if (HostToIso2022(&st, p, &count, buf, &room)) break;
    }
    if (count == 0) break;  // a NUL or a cut function ends the text
    out.append(reinterpret_cast<char*>(buf), room);
    // The converter sets count to the bytes it took, which may be fewer than offered, so the next
    // piece starts exactly where it stopped.
    p += count;
    left -= count;
  }
  // Text in an escape-switched set must return to its initial state at the end, or whatever
  // follows on the header line would be read in the wrong set. This also runs after a conversion
  // that broke off early.
  if (cs >= CHARSET_ISO_2022_JP && cs <= CHARSET_ISO_2022_CN_EXT) {
    uint16_t room = sizeof buf;
    if (Iso2022Reset(&st, buf, &room) == 0) out.append(reinterpret_cast<char*>(buf), room);
  }
  return out;
}

// Host text with its half-width katakana made full-width.
std::string full_width(std::string_view host) {
  std::string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(host.data());
  size_t left = host.size();
  unsigned char buf[1024];
  while (left) {
    // The last argument of the call is true only for the piece that reaches the end of the text.
    // If all bytes are taken, 600 bytes go as 256, 256 and 88, and only the third is marked last.
    uint16_t count = static_cast<uint16_t>(std::min<size_t>(left, 256));
    uint16_t room = sizeof buf;
    (void)HanToZenkakuText(p, &count, buf, &room, count == left);  // always 0
    if (count == 0) break;                                         // a NUL or a cut function ends the text
    out.append(reinterpret_cast<char*>(buf), room);
    p += count;
    left -= count;
  }
  return out;
}

}  // namespace

std::string compose_header_text(CxeCtx* ctx, std::string_view host, uint16_t column) {
  // Detection runs over the whole host text before anything is converted, since one charset must
  // serve the entire value. The column is where the value starts on its line: 9 after "Subject: ",
  // 6 after "From: ".
  DetectState ds{};
  const int mime = agent_thread(ctx)->mimeFlag != 0;
  ds.katakanaFlag = mime;
  CharsetDetectReset(&ds);
  size_t at = 0;
  while (at < host.size()) {
    uint16_t n = static_cast<uint16_t>(std::min<size_t>(host.size() - at, 4096));
    const uint16_t asked = n;
    CharsetDetectCount(&ds, reinterpret_cast<const unsigned char*>(host.data()) + at, &n);
    if (n == 0) break;
    at += n;
    // When the counter stops short with fewer than four bytes left, the tail stays uncounted: 8 of
    // 10 bytes taken gives 8 + 4 > 10, and the loop ends. A longer rest is offered again.
    if (n < asked && at + 4 > host.size()) break;
  }
  CharsetDetectDecide(&ds);
  const CharsetId cs = outbound_charset(ctx, ds);
  // ISO-2022-JP cannot carry half-width katakana: with MIME they go out
  // full-width, as in the body.
  const std::string full = mime && cs == CHARSET_ISO_2022_JP ? full_width(host) : std::string(host);
  std::string text = host_to_charset(ctx, full, cs);
  // The escapes and shifts of ISO-2022 text are its characters, not
  // controls to blank out.
  for (char& c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != 0x1B && b != 0x0E && b != 0x0F) || b == 0x7F) c = ' ';
  }
  // All ASCII as measured on the host text: ISO-2022 text is 7-bit too,
  // but needs its words.
  if (!mime || ds.percentage == 100) return text;
  WordEncodeState ws{};
  // Text that is not all 7-bit cannot be labelled US-ASCII. ISO-8859-1 is also the table
  // host_to_charset used for it, so label and bytes match.
  ws.charset = cs == CHARSET_US_ASCII ? CHARSET_ISO_8859_1 : cs;
  ws.sevenBitPercentage = ds.percentage;
  ws.column = column;
  return header_words_encode(&ws, text);
}

// ---- boundaries ----

uint32_t boundary_mix(uint32_t value) {
  // Each output byte is the input byte XORed with its table byte and the output byte before it,
  // lowest byte first, with the seed standing before the first. Zero gives the bytes 37, F4, EA,
  // 7D, hence 7DEAF437. Each step can be undone, so different values never give the same result.
  uint32_t out = 0;
  unsigned char prev = MIX_SEED;
  for (int i = 0; i < 4; ++i) {
    const unsigned char b = static_cast<unsigned char>(((value >> (8 * i)) & 0xFF) ^ MIX_TABLE[i] ^ prev);
    out |= static_cast<uint32_t>(b) << (8 * i);
    prev = b;
  }
  return out;
}

void MakeBoundary(CxeCtx* ctx, char* out) {
  const uint32_t seconds = QmdateGetGMT(nullptr);
  const uint32_t counter = cxe_next_msg_counter(ctx);
  // The text is always 2 + 8 + 1 + 8 = 19 characters, so out needs at least 20 bytes. Two
  // boundaries made in the same second differ through the counter. The sequence "=_" cannot occur
  // in quoted-printable or base64 data.
  const std::string b = "=_" + to_hex8(boundary_mix(seconds)) + "." + to_hex8(boundary_mix(counter));
  std::memcpy(out, b.c_str(), b.size() + 1);
}

// The caller owns the copy and hands it to RestoreBoundary, which frees it. The block has the full
// boundary room even when only an empty string is stored.
QmRc SaveBoundary(CxeCtx* ctx, char** copy_r) {
  *copy_r = static_cast<char*>(_QmmmAlloc(AGENT_BOUNDARY_ROOM));
  if (!*copy_r) return QM_NO_MEMORY;
  const char* b = agent_thread(ctx)->boundary;
  std::memcpy(*copy_r, b ? b : "", b ? AGENT_BOUNDARY_ROOM : 1);
  return 0;
}

QmRc RestoreBoundary(CxeCtx* ctx, char* copy, QmRc result) {
  // A null copy means nothing was saved, either because MIME is off or because the save failed.
  // The caller's result passes through, so the call can stand on every way out.
  if (!copy) return result;
  char* b = agent_thread(ctx)->boundary;
  if (b) std::memcpy(b, copy, AGENT_BOUNDARY_ROOM);
  _QmmmFree(copy);
  return result;
}

// ---- MIME structure ----

QmRc WriteMultipartHeader(CxeCtx* ctx, int subtype) {
  AgentThreadBlock* tb = agent_thread(ctx);
  static const char* const NAMES[] = {"/alternative", "/parallel", "/digest", "/mixed", "/appledouble"};
  if (subtype < 0 || subtype > 4) return CXE_ARGUMENT_ERROR;
  std::string t;
  // An AppleDouble group is itself a part of the enclosing multipart, so its delimiter line needs
  // the old boundary and must be built before MakeBoundary overwrites it. The blank line that ends
  // the header is left to the caller.
  if (subtype == MULTI_APPLEDOUBLE && tb->boundary[0]) t = std::string("--") + tb->boundary + "\r\n";
  MakeBoundary(ctx, tb->boundary);
  t += std::string("Content-Type: multipart") + NAMES[subtype] + "; boundary=\"" + tb->boundary + "\"\r\n";
  compose_write(ctx, t);
  return tb->stream->error;
}

QmRc WritePartHeader(CxeCtx* ctx, int kind, const PartCharset* charset, CxeAttachment* att) {
  AgentThreadBlock* tb = agent_thread(ctx);
  // Without MIME there are no part headers at all, and that is a success.
  if (!tb->mimeFlag) return 0;
  const std::string name = attachment_name_text(att, PART_FILE_NAME_MAX + 1);
  const std::string quoted = name.empty() ? "" : QuoteFileName(name);
  std::string t;
  // An empty boundary means the message is a single part: no delimiter is written, and the fields
  // below continue the message's own header block.
  if (tb->boundary[0]) t += std::string("--") + tb->boundary + "\r\n";
  const char* cte = nullptr;
  switch (kind) {
    case PART_TEXT:
    case PART_BODY:
      t += "Content-Type: text/plain";
      if (charset) {
        char cs[32] = "us-ascii";
        (void)CharsetNameOf(cs, sizeof cs, static_cast<CharsetId>(charset->charset));
        t += std::string("; charset=") + cs;
        if (charset->encoding == 1) t += "\r\nContent-Transfer-Encoding: quoted-printable";
        if (charset->encoding == 2) t += "\r\nContent-Transfer-Encoding: base64";
      }
      t += "\r\n";
      break;
    case PART_BINHEX:
      t += "Content-Type: application/mac-binhex40\r\n";
      break;
    case PART_MESSAGE:
      t += "Content-Type: message/rfc822\r\n";
      break;
    case PART_APPLEFILE:
      t += "Content-Type: application/applefile\r\n";
      cte = "base64";
      break;
    case PART_UUENCODE:
    case PART_BASE64:
    case PART_QP:
    case PART_APPLEDOUBLE_DATA: {
      std::string type = attachment_value_text(att, ATT_VALUE_MIME_TYPE);
      header_clean(&type);
      if (type.empty()) type = MIME_TYPE_DEFAULT;
      t += "Content-Type: " + type;
      // Only the default type gets a name parameter; for the others the file name travels in
      // Content-Disposition alone.
      if (!quoted.empty() && strcasecmp(type.c_str(), MIME_TYPE_DEFAULT) == 0) t += "; name=" + quoted;
      t += "\r\n";
    }
      cte = kind == PART_UUENCODE ? "X-uuencode" : kind == PART_QP ? "quoted-printable" : "base64";
      break;
    default:
      return CXE_ARGUMENT_ERROR;
  }
  if (cte) t += std::string("Content-Transfer-Encoding: ") + cte + "\r\n";
  // A body is shown inline without a file name, a nested message gets no disposition, and other
  // kinds get one only when they have a name.
  if (kind == PART_BODY)
    t += "Content-Disposition: inline\r\n";
  else if (kind != PART_MESSAGE && !quoted.empty())
    t += "Content-Disposition: attachment; filename=" + quoted + "\r\n";
  if (std::string d = attachment_value_text(att, ATT_VALUE_DESCRIPTION); !d.empty()) {
    header_clean(&d);
    t += "Content-Description: " + d + "\r\n";
  }
  t += "\r\n";
  compose_write(ctx, t);
  return tb->stream->error;
}

QmRc WriteClosingBoundary(CxeCtx* ctx, OutputStream* stream) {
  AgentThreadBlock* tb = agent_thread(ctx);
  // With an empty boundary no multipart was opened, so there is nothing to close.
  if (!tb->mimeFlag || !tb->boundary || !tb->boundary[0]) return stream->error;
  // The leading CRLF belongs to the delimiter, not to the last part, and the trailing "--" marks
  // the end of the multipart.
  stream_write_text(stream, std::string("\r\n--") + tb->boundary + "--\r\n");
  return stream->error;
}

QmRc WritePreamble(CxeCtx* ctx) {
  const char* p = agent_record(ctx)->preamble;
  if (p && *p) compose_write(ctx, p);
  return agent_thread(ctx)->stream->error;
}

// A body counts as empty when no byte other than NUL is found in it. On an error the flag may
// still say empty, so callers check the result first.
QmRc MessageBodyEmpty(CxeCtx* ctx, QmfField* record, int* empty_r) {
  *empty_r = 1;
  // The first read of 100 bytes holds a byte, or the whole text is NULs:
  // decided on the kept text; else read as below.
  if (const BodyText* t = body_text_of(ctx, record)) {
    // Only the first kept piece is looked at, up to 100 bytes, to match what the first read of the
    // rendering below would return.
    const size_t first = t->pieces.empty() ? 0 : std::min<size_t>(t->pieces[0], 100);
    for (size_t i = 0; i < first; ++i)
      if (t->bytes[i]) {
        *empty_r = 0;
        return 0;
      }
    // Reaching this point means the first piece held only NULs. If the rest does too, the body is
    // empty; if not, the rendering below decides.
    if (t->bytes.find_first_not_of('\0') == std::string::npos) return 0;
  }
  CxeStandardMsg m;
  QmRc rc = CxeStandardMsgOpenBase(ctx, record, &m, compose_body_mask(record), CXE_STD_LABELS, 70);
  if (rc == 0) {
    unsigned char buf[100];
    for (int i = 0; i < 64; ++i) {  // pieces of nothing end soon; a long run is text
      uint16_t len = sizeof buf;
      rc = CxeStandardMsgBlock(buf, &len, &m);
      if (rc || len == 0) break;
      for (uint16_t k = 0; k < len; ++k)
        if (buf[k]) *empty_r = 0;
      if (!*empty_r) break;
    }
  }
  (void)CxeStandardMsgClose(ctx, &m);  // always 0
  // Running out of text is the normal end of the reading loop, not an error.
  return rc == CXE_NO_MORE ? 0 : rc;
}

void FindHeadersAttachment(CxeCtx* ctx, QmfField* record, CxeAttachment** att_r, int* whole_r) {
  *att_r = nullptr;
  *whole_r = 0;
  // Its name and the mark that only the inbound conversion sets: a name
  // alone would let a host user put any header, From included, into mail.
  QmfField copy{};
  QmfField* cursor = nullptr;
  for (QmfField* f = CxeFindFirstAttachmentField(ctx, record, &copy, &cursor); f;
       f = CxeFindNextAttachmentField(ctx, &copy, &cursor)) {
    auto* att = static_cast<CxeAttachment*>(f->value.p);
    if (!att || att->kind != CXE_ATT_KIND_FILE || !att->display_name) continue;
    uint16_t kept = 0, size = sizeof kept;
    // A value of any other size than two bytes does not count as the mark.
    if (GetAttachmentValue(att, ATT_VALUE_RECEIVED_KEPT, &kept, &size) != 0 || size != sizeof kept) continue;
    uint32_t entry = 0;
    if (kept == ATT_RECEIVED_WHOLE) entry = STR_WHOLE_MESSAGE_ATTACHMENT_NAME;
    if (kept == ATT_RECEIVED_HEADERS) entry = STR_HEADERS_ATTACHMENT_NAME;
    const char* name = static_cast<const char*>(att->display_name);
    // The lengths must match as well as the letters, so a longer name that merely starts with the
    // expected text is refused. The block size bounds the scan in case the stored name has no NUL.
    if (!entry || strnlen(name, _QmmmSize(att->display_name)) != std::strlen(text_of(ctx, entry)) ||
        strncasecmp(name, text_of(ctx, entry), std::strlen(text_of(ctx, entry))) != 0)
      continue;
    *att_r = att;
    *whole_r = kept == ATT_RECEIVED_WHOLE;
    return;
  }
}

namespace {

// A kept received message is rebuilt around its header block ("froa"), never
// in a rendering: the kept block then loses its address headers too, and the
// message gets its own.
bool rebuild_received(CxeCtx* ctx) {
  // Consulted while copying the header, in AddHeaders and at the early exit of
  // AddMessageAndAttachments. The three must agree, or a message would get a second set of headers
  // or lose its body.
  return agent_record(ctx)->rebuildReceived && !agent_thread(ctx)->mailbox.session;
}

// The kept received text into the stream: a whole message that is not
// rebuilt unchanged, else its header block without the MIME fields (and
// without the address fields when rebuilt). Dot-stuffed in send files.
QmRc copy_received_headers(CxeCtx* ctx, CxeAttachment* att, int whole) {
  AgentThreadBlock* tb = agent_thread(ctx);
  const bool rebuild = rebuild_received(ctx);
  CxeAttachmentIo io{};
  QmRc rc = CxeGetAttachmentOpen(ctx, att, &io, nullptr);
  if (rc) return rc;
  HeaderFilterState filter{};
  filter.mask = rebuild ? HEADER_GROUP_MIME | HEADER_GROUP_ADDRESS : HEADER_GROUP_MIME;
  // A rebuilt message is not passed through whole: clearing the flag puts the header filter into
  // the chain below.
  whole = whole && !rebuild;
  // Stages are added from the sink back to the source, so the data runs the other way: attachment,
  // header filter, dot-stuffing, stream. The four slots are just enough when both optional stages
  // are present.
  CxeStage chain[4];
  CxeStage* c = chain;
  CxeStageAdd(&c, OutputStreamSink, tb->stream, COPY_BUFFER);
  if (tb->dotStuff) CxeStageAdd(&c, DotStuffStage, nullptr, COPY_BUFFER);
  if (!whole) CxeStageAdd(&c, HeaderFilterStage, &filter, COPY_BUFFER);
  CxeStageAdd(&c, att_get_stream1, &io, 0);
  CxeStage* at = nullptr;
  rc = CxeStagesAlloc(chain, &at);
  // The pump runs only after a successful allocation, but the stages are freed and the attachment
  // is closed either way.
  if (!rc) rc = CxeStagesPump(chain, &at);
  (void)CxeStagesFree(chain);             // always 0
  (void)CxeGetAttachmentClose(ctx, &io);  // always 0
  if (rc == CXE_NO_MORE) rc = 0;
  return rc ? rc : tb->stream->error;
}

}  // namespace

QmRc DetermineTopLevelType(CxeCtx* ctx, QmfField* record, CxeAttachment* headers, int* type_r) {
  int empty = 1;
  if (QmRc rc = MessageBodyEmpty(ctx, record, &empty)) return rc;
  // The body counts as one part and each file attachment as another; nested messages are counted
  // apart because they alone can make a digest. The kept header attachment is left out, as it is
  // written as header text.
  int parts = empty ? 0 : 1, nested = 0, grouped = 0;
  agent_thread(ctx)->soundCounter = 1;  // sound attachments are numbered per message
  QmfField copy{};
  QmfField* cursor = nullptr;
  for (QmfField* f = CxeFindFirstAttachmentField(ctx, record, &copy, &cursor); f;
       f = CxeFindNextAttachmentField(ctx, &copy, &cursor)) {
    auto* att = static_cast<CxeAttachment*>(f->value.p);
    if (!att || att == headers) continue;
    if ((f->id == CXE_FLD_ATT_NESTED || f->id == CXE_FLD_ATT_NESTED2) && att->kind != 0x4000) {
      ++nested;
    } else if (att->kind == CXE_ATT_KIND_FILE || att->kind == 8) {
      if (QmRc rc = AttachmentMimeType(ctx, att)) return rc;
      ++parts;
      if (att_word(att, ATT_WORD_FLAGS) & ATT_GROUP_BOTH) ++grouped;
    }
  }
  // A body alone or one plain file is a single part, and so is one nested message on its own. Two
  // nested messages and nothing else make a digest; a body with a file or a nested message is
  // mixed. A lone file with a group flag is mixed as well, since it goes out as more than a plain
  // part.
  if (parts == 1 && nested == 0 && grouped == 0)
    *type_r = TOP_SINGLE;
  else if (parts == 0 && nested == 1)
    *type_r = TOP_SINGLE;
  else if (parts == 0 && nested == 0)
    *type_r = TOP_NO_BODY;
  else if (parts == 0)
    *type_r = TOP_DIGEST;
  else
    *type_r = TOP_MIXED;
  return 0;
}

// ---- address headers ----

QmRc smtpDate(CxeCtx* ctx, QmfField* record, OutputStream* stream) {
  AgentThreadBlock* tb = agent_thread(ctx);
  QmdateZone zone = static_cast<QmdateZone>(ctx->state->config.timeZone);
  uint32_t when = 0;
  // Zero counts as no time at each step: the sent time is tried only in a mailbox session, then
  // the creation time, then the present.
  if (tb->mailbox.session) when = number_of(record, F_SENT, 0);
  if (!when) when = number_of(record, F_CREATED, 0);
  if (!when) when = QmdateGetGMT(nullptr);
  char date[64] = "";
  (void)CxeFormatDateSecs(DATE_PATTERN, when, date, sizeof date, nullptr, zone);
  stream_write_text(stream, std::string("Date: ") + date + "\r\n");
  return stream->error;
}

QmRc smtpReceived(CxeCtx* ctx, OutputStream* stream, int relayed) {
  AgentRecord* a = agent_record(ctx);
  QmdateZone zone = static_cast<QmdateZone>(ctx->state->config.timeZone);
  std::string t = "Received:";
  if (!relayed) {
    const std::string own = HostNameToText(ctx->state->config.gatewayDomain, 81);
    // Left out for relayed messages and when the gateway name is empty or does not convert.
    if (!own.empty()) t += " from " + own + "-Message_Server";
  }
  t += std::string(" by ") + a->internetDomain + "\r\n\twith Kestro_Corvex; ";
  char date[64] = "";
  (void)CxeFormatDateSecs(DATE_PATTERN, QmdateGetGMT(zone), date, sizeof date, nullptr, zone);
  t += std::string(date) + "\r\n";
  stream_write_text(stream, t);
  return stream->error;
}

namespace {

// A display name made safe for a phrase: no quotes, backslashes or
// brackets, cut at "<", quoted when it holds specials.
std::string clean_display(std::string name) {
  header_clean(&name);
  if (name.size() > 255) name.resize(255);
  for (char& c : name) {
    // Quotes and backslashes become blanks before the name may be wrapped in quotes below, so the
    // added pair is the only one. "Lee, Ann <x" ends as "Lee, Ann" in quotes because of the comma.
    if (c == '"' || c == '\\') c = ' ';
    if (c == '[') c = '(';
    if (c == ']') c = ')';
  }
  if (const size_t lt = name.find('<'); lt != std::string::npos) name.resize(lt);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  if (name.empty()) return name;
  // Tested before the specials, because inside quotes an encoded word would be read as literal
  // text.
  if (name.find("=?") == 0) return name;  // encoded words stand as they are
  if (name.find_first_of("()<>@,;:.") != std::string::npos) return "\"" + name + "\"";
  return name;
}

// One To or Cc line of the entries, folded before column 70.
std::string address_line(const char* label, const std::vector<std::string>& items) {
  std::string t = label;
  size_t col = t.size();
  for (size_t i = 0; i < items.size(); ++i) {
    std::string item = items[i] + (i + 1 < items.size() ? "," : "");
    if (i > 0) {
      // The item already includes its comma. At column 60 an item of 9 gives 70 and stays, while
      // one of 10 gives 71 and moves to a new line. The first item never folds, and an overlong
      // one is not split.
      if (col + 1 + item.size() > 70) {
        t += "\r\n\t";
        // The tab that starts a folded line counts as eight columns.
        col = 8;
      } else {
        t += " ";
        ++col;
      }
    }
    t += item;
    col += item.size();
  }
  return t + "\r\n";
}

// The entries of one type a To or Cc line lists.
std::vector<std::string> listed_of(QmdlList* list, RecipientCursor* cursor, int large, uint8_t type) {
  std::vector<std::string> out;
  RecipientEntry e;
  if (large && cursor) {
    // The walk runs on a copy, so the caller's cursor is not advanced and the Cc pass starts where
    // the To pass did.
    RecipientCursor c = *cursor;
    for (QmRc rc = RecipientCursorCopy(&c, &e); rc == 0; rc = RecipientCursorNext(&c, &e))
      if (e.deliver && e.type == type) out.emplace_back(e.address);
    return out;
  }
  for (void* p = QmdlGet(list, QMDL_FIRST); p; p = QmdlGet(list, QMDL_NEXT)) {
    const auto* r = static_cast<const RecipientEntry*>(p);
    if (r->type == type) out.emplace_back(r->address);
    // Entries obtained from QmdlGet are released here once the address has been copied into the
    // vector.
    _QmmmFree(p);
  }
  return out;
}

// A fresh list of a nested message's recipients.
QmRc nested_list(CxeCtx* ctx, QmfField* record, QmdlList** list_r, char** sender_r) {
  CxeCurrentMsg saved = ctx->msg;
  // The sender and destination calls take their message from the context, so the nested record is
  // put there for the time being. Each way out must restore the saved one, or the outer message
  // would go on with the wrong record.
  ctx->msg.message = record;
  ctx->msg.envelope = record;
  QmRc rc = QmdlListCreate(list_r, RECIPIENT_LIST_HEADER, 1, CompareRecipients);
  if (!rc) rc = ConvertSender(ctx, sender_r, nullptr);
  if (rc == CXE_OUT_OF_MEMORY || rc == QM_NO_MEMORY) {
    ctx->msg = saved;
    return rc;
  }
  // Failures other than lack of memory are dropped: the nested message is still written, and
  // smtpFrom leaves out the From line when there is no sender.
  rc = 0;
  const uint32_t flags = agent_record(ctx)->nameForms == 2 ? 13 : 9;
  const uint16_t* alias = static_cast<const uint16_t*>(ctx->state->config.gatewayAddress);
  CxeAddr a;
  CxeAddrInit(&a);
  uint32_t taken = 0;
  for (QmRc d = CxeSelFirstDest(ctx, CXE_SEL_ALL, 255, flags, alias, &a); d == 0 && taken < NESTED_LIST_MAX;
       d = CxeSelNextDest(&a)) {
    for (QmRc u = CxeGetFirstUser(&a); u == 0 && taken < NESTED_LIST_MAX; u = CxeGetNextUser(&a)) {
      RecipientEntry e{};
      // An address that cannot be converted is skipped and does not use up one of the places; only
      // entries the list accepts are counted.
      if (TransformRecpAddrToSmtp(ctx, &a, e.address)) continue;
      e.type = a.recipType;
      e.mime = static_cast<uint8_t>(agent_thread(ctx)->mimeFlag);
      // Copies the size of route, so address must never be made the shorter of the two.
      std::memcpy(e.route, e.address, sizeof e.route);
      if (recipient_list_insert(*list_r, &e) == 0) ++taken;
    }
  }
  CxeAddrFree(&a);
  ctx->msg = saved;
  return rc;
}

}  // namespace

QmRc smtpFrom(CxeCtx* ctx, QmfField* record, OutputStream* stream, const char* sender, int depth) {
  if (!sender || !*sender) return stream->error;
  AgentThreadBlock* tb = agent_thread(ctx);
  std::string t = "From: ";
  const std::string display = GetFieldText(record, F_DISPLAY);
  if (!display.empty()) {
    const std::string name = clean_display(compose_header_text(ctx, display, 6));
    // A display name that cleans down to nothing leaves just the address in angle brackets.
    if (!name.empty()) t += name + " ";
  }
  std::string address = sender;
  header_clean(&address);
  t += "<" + address + ">\r\n";
  // The extra three lines appear only on the outermost message in notice mode with a postmaster
  // configured. Replies then go to the sender's address and errors to the postmaster.
  const char* pm = agent_record(ctx)->postmaster;
  if (tb->noticeMode != 0 && depth == 0 && pm[0])
    t += std::string("Sender: ") + pm + "\r\nReply-To: " + address + "\r\nErrors-To: " + pm + "\r\n";
  stream_write_text(stream, t);
  return stream->error;
}

QmRc SmtpAddresses(CxeCtx* ctx, QmfField* record, int depth) {
  AgentThreadBlock* tb = agent_thread(ctx);
  QmdlList* list = nullptr;
  char* sender = nullptr;
  bool own = false;
  int large = 0;
  RecipientCursor* cursor = nullptr;
  // Only the outermost message outside a mailbox session uses the recipients and sender prepared
  // in the thread block. These belong to the thread, so own marks the list and sender that must be
  // released here.
  if (depth == 0 && !tb->mailbox.session) {
    list = static_cast<QmdlList*>(tb->recipients);
    sender = tb->sender;
    large = static_cast<int>(tb->largeList);
    cursor = static_cast<RecipientCursor*>(tb->cursor);
  } else {
    own = true;
    if (QmRc rc = nested_list(ctx, record, &list, &sender)) return rc;
  }
  QmRc rc = smtpFrom(ctx, record, tb->stream, sender, depth);
  if (!rc) {
    // Types 1 and 2 are the only ones listed, so a recipient of any other type appears in no
    // header line.
    const auto to = listed_of(list, cursor, large, 1);
    const auto cc = listed_of(list, cursor, large, 2);
    if (!to.empty()) compose_write(ctx, address_line("To: ", to));
    if (!cc.empty()) compose_write(ctx, address_line("Cc: ", cc));
    rc = tb->stream->error;
  }
  if (own) {
    QmdlDestroy(&list);
    if (sender) _QmmmFree(sender);
  }
  return rc;
}

// ---- the message ----

QmRc AddHeaders(CxeCtx* ctx, QmfField* record, CxeAttachment* headers, int whole, int depth) {
  AgentThreadBlock* tb = agent_thread(ctx);
  AgentRecord* a = agent_record(ctx);
  OutputStream* s = tb->stream;
  // Three forms come out of the steps below: without a kept block all fields are made here; with
  // one, its own fields serve; when rebuilt, its fields serve except for the addresses, which are
  // made afresh.
  const bool rebuild = headers && rebuild_received(ctx);
  if (headers) {
    if (QmRc rc = copy_received_headers(ctx, headers, whole)) return rc;
    if (whole && !rebuild) return s->error;  // the received message is complete as it stands
  }
  if (depth == 0 && !headers) {
    compose_write(ctx, std::string("Message-Id: <") + (tb->messageId ? tb->messageId : "") + "@" +
                           a->internetDomain + ">\r\n");
    compose_write(ctx, text_of(ctx, STR_HEADER_X_MAILER));
  }
  if (!headers) {
    if (QmRc rc = smtpDate(ctx, record, s)) return rc;
  }
  // A kept header block carries the received addresses unless rebuilt.
  if (!headers || rebuild) {
    if (QmRc rc = SmtpAddresses(ctx, record, depth)) return rc;
  }
  if (!headers) {
    const std::string subject = GetFieldText(record, F_SUBJECT);
    // Tested before the real subject, which must not be written when it is concealed.
    if (compose_subject_concealed(record)) {
      const char* c = text_of(ctx, STR_CONCEALED_SUBJECT);
      std::string line = c;
      // The placeholder is converted only if MIME is on and it holds 8-bit bytes; otherwise it
      // goes out as stored.
      if (tb->mimeFlag && SevenBitPercent(reinterpret_cast<const unsigned char*>(c), std::strlen(c)) != 100)
        line = compose_header_text(ctx, c, 9);
      header_clean(&line);
      compose_write(ctx, "Subject: " + line + "\r\n");
    } else if (!subject.empty()) {
      compose_write(ctx, "Subject: " + compose_header_text(ctx, subject, 9) + "\r\n");
    }
  }
  int type = TOP_NO_BODY;
  if (QmRc rc = DetermineTopLevelType(ctx, record, headers, &type)) return rc;
  // Plain mail has no structure fields, so the blank line ends the header block at once.
  if (!tb->mimeFlag) {
    compose_write(ctx, "\r\n");
    return s->error;
  }
  if (type != TOP_NO_BODY) compose_write(ctx, "Mime-Version: 1.0\r\n");
  // Cleared only now because the delimiter of a nested message, already written, needed the
  // enclosing boundary. If it stays empty, WritePartHeader and WriteClosingBoundary write no
  // delimiters.
  tb->boundary[0] = 0;
  switch (type) {
    case TOP_NO_BODY:
      compose_write(ctx, "\r\n");
      break;
    case TOP_SINGLE:
      // No blank line here: the header block stays open so that the fields of the one part, such
      // as those WritePartHeader writes for a nested message, can join it and end it.
      break;
    case TOP_DIGEST:
    case TOP_MIXED:
      if (QmRc rc = WriteMultipartHeader(ctx, type == TOP_DIGEST ? MULTI_DIGEST : MULTI_MIXED)) return rc;
      compose_write(ctx, "\r\n");
      // The preamble goes between the header and the first delimiter, and only in the outermost
      // message.
      if (depth == 0) return WritePreamble(ctx);
      break;
    default:
      break;
  }
  return s->error;
}

QmRc AddMessageAndAttachments(CxeCtx* ctx, QmfField* record) {
  CxeTraceEnter(ctx, TAG, "AddMessageAndAttachments");
  (void)CxePulse(ctx);  // the stop code is the engine's to act on
  AgentThreadBlock* tb = agent_thread(ctx);
  // MessageBodyEmpty runs twice for this record, through DetermineTopLevelType and again below,
  // and looks first for kept body text. The scope object lasts until this call returns.
  BodyTextScope body(ctx, record);
  CxeAttachment* headers = nullptr;
  int whole = 0;
  FindHeadersAttachment(ctx, record, &headers, &whole);
  if (tb->openParts) compose_write(ctx, "\r\n");
  char* saved = nullptr;
  QmRc rc = 0;
  if (tb->mimeFlag) {
    // Must come before AddHeaders, which clears or replaces the boundary. The part header of a
    // nested message still uses the enclosing one, so it is written in between.
    rc = SaveBoundary(ctx, &saved);
    if (!rc && tb->depth != 0) rc = WritePartHeader(ctx, PART_MESSAGE, nullptr, nullptr);
  }
  if (!rc) rc = AddHeaders(ctx, record, headers, whole, tb->depth);
  // The same condition as the early return in AddHeaders: the copied text already contains body
  // and attachments. No closing boundary is written, because the current one still belongs to the
  // enclosing message and would end its multipart.
  if (!rc && headers && whole && !rebuild_received(ctx)) {
    CxeTraceExit(ctx, TAG, "AddMessageAndAttachments", cxe_trc(CXE_TRC_RESULT, 0));
    return RestoreBoundary(ctx, saved, 0);
  }
  int empty = 1;
  if (!rc) rc = MessageBodyEmpty(ctx, record, &empty);
  if (!rc && !empty) rc = AddMessage(ctx, record);
  AttachmentGroup group{};
  QmfField copy{};
  QmfField* cursor = nullptr;
  for (QmfField* f = rc ? nullptr : CxeFindFirstAttachmentField(ctx, record, &copy, &cursor); f && !rc;
       f = CxeFindNextAttachmentField(ctx, &copy, &cursor)) {
    (void)CxePulse(ctx);
    auto* att = static_cast<CxeAttachment*>(f->value.p);
    if (!att) {
      rc = QM_NO_MEMORY;
      break;
    }
    // Already written as header text by AddHeaders; without this it would go out again as a file.
    if (att == headers) continue;
    if ((f->id == CXE_FLD_ATT_NESTED || f->id == CXE_FLD_ATT_NESTED2) && att->kind != 0x4000 &&
        is_nested_kind(att->kind)) {
      QmfField* nested = att->nested;
      // A nested item without a distribution of its own may carry one as an
      // encapsulated item; without one it has none.
      if (nested && !QmfLocateField(CXE_FLD_RECIPIENTS, nested)) {
        const QmRc e = CxeGetEncapsulatedItem(ctx, &att->nested);
        // Read again because the call is given the address of the pointer and may change it.
        // CXE_NOT_FOUND is accepted, and the message goes out without a distribution.
        nested = att->nested;
        if (e && e != CXE_NOT_FOUND) {
          rc = e;
          break;
        }
      }
      if (!nested) {
        rc = CX_OUT_OF_MEMORY;
        break;
      }
      // A depth above zero makes the recursive call write a message/rfc822 part header, omit the
      // Message-Id and build its own recipient list.
      ++tb->depth;
      const uint16_t parts = tb->openParts;
      // With MIME the nested message counts its parts from zero and the outer count is added back
      // afterwards: 3 outside and 2 inside give 5. Without MIME one count runs through all levels.
      if (tb->mimeFlag) tb->openParts = 0;
      rc = AddMessageAndAttachments(ctx, nested);
      if (tb->mimeFlag) tb->openParts = static_cast<uint16_t>(tb->openParts + parts);
      --tb->depth;
    } else if (att->kind == CXE_ATT_KIND_FILE || att->kind == 8) {
      rc = attachment_group_step(ctx, &group, att);
      if (!rc) rc = AddAttachment(ctx, att);
    }
  }
  // Called after a failure too, with the result so far, so that a group still open is ended. It
  // must precede the closing boundary, which would otherwise come before the end of the group.
  rc = attachment_group_end(ctx, &group, rc);
  if (!rc) rc = WriteClosingBoundary(ctx, tb->stream);
  // The enclosing message writes its next parts with its own boundary, so it is put back only
  // after this level's closing line, whether or not something failed.
  rc = RestoreBoundary(ctx, saved, rc);
  CxeTraceExit(ctx, TAG, "AddMessageAndAttachments", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}
