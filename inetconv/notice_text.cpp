// Status notices: the texts in the notice charset and their encodings.
#include <cstring>

#include "engine/stages.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "inetconv/b64qp.h"
#include "inetconv/charset_out.h"
#include "inetconv/charset_single.h"
#include "inetconv/compose.h"
#include "inetconv/headerwords.h"
#include "inetconv/notice.h"
#include "inetconv/notice_private.h"
#include "inetconv/streamends.h"

namespace {

// Turns the texts of a status notice into the bytes that go into its send file. Text from the
// strings file and host text are first brought into the charset that notice_charset derives from
// the loaded strings table. The caller collects the results in the notice's pending text, and
// notice_flush_text then adds only the transfer encoding and writes to the stream. The conversions
// and body encodings run through one helper that pumps a single stage between a memory source and
// a string. The agent thread's MIME flag decides whether header words, part headers and encodings
// are used.
constexpr uint16_t CHAIN_BUFFER = 4096;
constexpr uint8_t HOST_LINE_BREAK = 204;
constexpr uint16_t SUBJECT_COLUMN = 9;

// Both range tests rest on the numeric order of the CharsetId values, so a new charset must be
// numbered inside the range it belongs to.
bool is_iso2022(CharsetId cs) { return cs >= CHARSET_ISO_2022_JP && cs <= CHARSET_ISO_2022_CN_EXT; }
bool is_single_byte(CharsetId cs) { return cs <= CHARSET_WINDOWS_1251; }

// Sink that appends what reaches it to a string.
QmRc string_sink(const unsigned char* src, uint16_t* count, unsigned char*, uint16_t*, CxeStage* stage) {
  // Takes the whole block on every call; the count then goes to 0 to show that nothing is left
  // over.
  static_cast<std::string*>(stage->data)->append(reinterpret_cast<const char*>(src), *count);
  *count = 0;
  return 0;
}

// The text through one stage into a string; the input as it stands when the
// stage fails.
std::string through(std::string_view text, CxeStageHandler handler, void* data) {
  std::string out;
  if (text.empty()) return out;
  MemorySource source{reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()), 0};
  CxeStage chain[3];
  CxeStage* c = chain;
  // The stages are added from the output end back to the source, so chain[0] is the sink and the
  // three places are exactly filled.
  CxeStageAdd(&c, string_sink, &out, CHAIN_BUFFER);
  CxeStageAdd(&c, handler, data, CHAIN_BUFFER);
  CxeStageAdd(&c, MemorySourceStage, &source, 0);
  CxeStage* cursor = nullptr;
  QmRc rc = CxeStagesAlloc(chain, &cursor);
  if (!rc) rc = CxeStagesPump(chain, &cursor);
  (void)CxeStagesFree(chain);  // always 0
  // Whatever reached the sink before a failure is dropped, so the caller gets a complete
  // conversion or the untouched input, not a mixture.
  if (rc) return std::string(text);
  return out;
}

// Native double-byte text into an ISO-2022 charset, ending in ASCII.
std::string native_to_iso2022(CharsetId cs, std::string_view text) {
  CharsetOutStageData d{};
  d.outputCharset = cs;
  d.substitute = CHARSET_NONE;
  return through(text, NativeToIso2022Stage, &d);
}

}  // namespace

CharsetId notice_charset(CxeCtx* ctx) {
  const CxeStringTable* t = ctx->state->strings;
  // Without a loaded strings table, language 14 is used, so the callers still get a charset.
  return LanguageCharset(t ? static_cast<uint16_t>(t->language) : uint16_t{14});
}

std::string notice_native_text(CxeCtx* ctx, std::string_view text) {
  const CharsetId cs = notice_charset(ctx);
  // A single-byte strings file is written in its charset already.
  if (!is_iso2022(cs)) return std::string(text);
  return native_to_iso2022(cs, text);
}

std::string notice_host_text(CxeCtx* ctx, std::string_view host) {
  const CharsetId cs = notice_charset(ctx);
  std::string out;
  // Line by line at the host line break, so it becomes a line end whatever
  // the converter makes of it.
  size_t at = 0;
  // The test is <= so that a break at the very end still gives its CR LF: for "ab" and a break
  // (size 3), the first pass adds "ab" and CR LF, the second sees an empty line at 3 and stops.
  while (at <= host.size()) {
    size_t end = host.find(static_cast<char>(HOST_LINE_BREAK), at);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view line = host.substr(at, end - at);
    if (is_single_byte(cs)) {
      HostToSingleByteData d{0, cs == CHARSET_US_ASCII ? uint32_t{CHARSET_ISO_8859_1} : uint32_t{cs}};
      out += through(line, HostToSingleByteStage, &d);
    } else {
      CharsetOutStageData d{};
      d.outputCharset = cs == CHARSET_ISO_2022_KR ? CHARSET_EUC_KR : cs;
      d.charMap = ctx->state->charMap;
      d.substitute = CHARSET_NONE;
      out += through(line, d.outputCharset == CHARSET_EUC_KR ? HostToEucStage : HostToIso2022Stage, &d);
    }
    if (end == host.size()) break;
    out += "\r\n";
    at = end + 1;
  }
  return out;
}

std::string notice_subject(CxeCtx* ctx, std::string_view subject) {
  const CharsetId cs = notice_charset(ctx);
  const bool dbcs = ctx->state->strings && ctx->state->strings->dbcs;
  std::string text(subject);
  // Without MIME there are no encoded words, so the charset's own bytes go into the header.
  if (!agent_thread(ctx)->mimeFlag) return is_iso2022(cs) ? native_to_iso2022(cs, text) : text;
  CharsetId word_cs = cs;
  if (cs == CHARSET_ISO_2022_KR) {
    word_cs = CHARSET_EUC_KR;
  } else if (is_iso2022(cs)) {
    text = native_to_iso2022(cs, text);
  }
  // ISO-2022 text consists of 7-bit bytes only and would count as 100 percent although it needs
  // encoded words; 0 keeps double-byte text off the shortcut below.
  const uint16_t percent =
      dbcs ? 0 : SevenBitPercent(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (percent == 100 && is_single_byte(word_cs)) return text;
  WordEncodeState ws{};
  // A US-ASCII notice labels its words ISO-8859-1, the charset notice_host_text converts to in
  // that case.
  ws.charset = word_cs == CHARSET_US_ASCII ? CHARSET_ISO_8859_1 : word_cs;
  ws.sevenBitPercentage = percent;
  ws.column = SUBJECT_COLUMN;
  return header_words_encode(&ws, text);
}

QmRc notice_flush_text(StatusNotice* n) {
  CxeCtx* ctx = n->ctx;
  std::string text;
  // The pending text is emptied before anything can fail, so a second flush cannot write it twice.
  text.swap(n->pending);
  // No text means no part header either, so an empty part is not produced.
  if (text.empty()) return n->stream.error;
  if (text.back() != '\n') text += "\r\n";
  if (agent_thread(ctx)->mimeFlag) {
    const CharsetId cs = notice_charset(ctx);
    PartCharset pc{static_cast<uint16_t>(cs), 0};
    // The other charsets keep encoding 0 and are written as they are. For a single-byte text of
    // 100 bytes, 95 7-bit bytes give quoted-printable (1) and 80 give base64 (2).
    if (is_single_byte(cs))
      pc.encoding =
          SevenBitPercent(reinterpret_cast<const unsigned char*>(text.data()), text.size()) >= 90 ? 1 : 2;
    if (QmRc rc = WritePartHeader(ctx, PART_TEXT, &pc, nullptr)) return rc;
    if (pc.encoding == 1) {
      QpEncodeWords qp{0, 1};
      text = through(text, QpEncodeStage, &qp);
    } else if (pc.encoding == 2) {
      uint16_t breaks = 1;
      text = through(text, Base64EncodeStage, &breaks);
    }
    // An encoder may leave the last line open; what follows in the file has to start on a line of
    // its own.
    if (!text.empty() && text.back() != '\n') text += "\r\n";
  }
  SendFileWriteText(&n->stream, text.data(), static_cast<uint32_t>(text.size()));
  return n->stream.error;
}
