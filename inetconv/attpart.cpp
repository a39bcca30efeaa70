// File and sound attachments as parts, uuencoded or inline text; their
// encoding, their names and the groups they form.
#include "inetconv/attpart.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/result.h"
#include "engine/stages.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/attread.h"
#include "inetconv/agent.h"
#include "inetconv/applefile.h"
#include "inetconv/attvalues.h"
#include "inetconv/b64qp.h"
#include "inetconv/binhex.h"
#include "inetconv/compose.h"
#include "inetconv/linestages.h"
#include "inetconv/mimetype.h"
#include "inetconv/streamends.h"
#include "inetconv/textstream.h"
#include "tolvane_strings.h"

namespace {

constexpr const char* TAG = "SmtpSend";
constexpr uint16_t CHAIN_BUFFER = 4096;
constexpr uint16_t KIND_SOUND = 8;
// Room of the block a sound attachment's name is written into.
constexpr uint32_t SOUND_NAME_ROOM = 28;
// Host character sets stand in the high byte of a host 16-bit character;
// native text never has bytes this low between its characters.
constexpr unsigned HOST_SET_LIMIT = 0x20;

struct Stage {
  CxeStageHandler handler;
  void* data;
};

// Streams from source through the stages (listed from the output end) into
// sink. 0 or the first failure.
QmRc pump_chain(CxeStageHandler sink, void* sink_data, std::initializer_list<Stage> stages, Stage source) {
  CxeStage chain[8];
  CxeStage* c = chain;
  CxeStageAdd(&c, sink, sink_data, CHAIN_BUFFER);
  for (const Stage& s : stages) CxeStageAdd(&c, s.handler, s.data, CHAIN_BUFFER);
  CxeStageAdd(&c, source.handler, source.data, 0);
  CxeStage* cursor = nullptr;
  QmRc rc = CxeStagesAlloc(chain, &cursor);
  if (!rc) rc = CxeStagesPump(chain, &cursor);
  (void)CxeStagesFree(chain);  // always 0
  return rc;
}

// Streams the data fork of the attachment through the stages into sink.
QmRc pump_attachment(CxeCtx* ctx, CxeAttachment* att, CxeStageHandler sink, void* sink_data,
                     std::initializer_list<Stage> stages) {
  CxeAttachmentIo io;
  QmRc rc = CxeGetAttachmentOpen(ctx, att, &io, nullptr);
  if (rc) return rc;
  rc = pump_chain(sink, sink_data, stages, {att_get_stream1, &io});
  (void)CxeGetAttachmentClose(ctx, &io);  // always 0
  return rc;
}

// Streams the attachment into the thread block's output stream.
QmRc pump_to_stream(CxeCtx* ctx, CxeAttachment* att, std::initializer_list<Stage> stages) {
  OutputStream* s = agent_thread(ctx)->stream;
  const QmRc rc = pump_attachment(ctx, att, OutputStreamSink, s, stages);
  return rc ? rc : s->error;
}

// An AppleSingle stream, or one part of an AppleDouble pair, base64-encoded
// into the output stream.
QmRc pump_apple_file(CxeCtx* ctx, CxeAttachment* att, uint32_t header, uint32_t include_data) {
  AppleFileState st{};
  st.att = att;
  st.header = header;
  st.includeData = include_data;
  QmRc rc = CxeGetAttachmentOpen(ctx, att, &st.io, nullptr);
  if (rc) return rc;
  uint16_t breaks = 1;
  OutputStream* s = agent_thread(ctx)->stream;
  rc = pump_chain(OutputStreamSink, s, {{Base64EncodeStage, &breaks}}, {AppleFileEncodeSource, &st});
  (void)CxeGetAttachmentClose(ctx, &st.io);  // always 0
  return rc ? rc : s->error;
}

// The pump never calls a stage that no byte reached: an empty file still
// gets its begin and end lines, written here.
QmRc uuencode_empty(CxeCtx* ctx, UuencodeHeader* uu) {
  unsigned char out[2 * UU_NAME_MAX + 64];
  CxeStage st{};
  st.data = uu;
  for (uint16_t state : {CXE_STAGE_NEW, CXE_STAGE_INPUT_ENDED}) {
    st.state = state;
    uint16_t none = 0, room = sizeof out;
    if (QmRc rc = UuencodeStage(nullptr, &none, out, &room, &st)) return rc;
    compose_write(ctx, std::string_view(reinterpret_cast<const char*>(out), room));
  }
  return agent_thread(ctx)->stream->error;
}

// The one encoding of the reduction order that is set.
uint32_t first_of_order(uint32_t flags) {
  static constexpr uint32_t ORDER[] = {ATT_ENC_BINHEX, ATT_ENC_APPLE_DOUBLE, ATT_ENC_APPLE_SINGLE,
                                       ATT_ENC_PLAIN,  ATT_ENC_QP,           ATT_ENC_QP_SAFE,
                                       ATT_ENC_BASE64, ATT_ENC_UUENCODE};
  for (uint32_t bit : ORDER)
    if (flags & bit) return bit;
  return 0;
}

// Measures the text: plain, quoted-printable or base64 preferred.
QmRc measure_text(CxeCtx* ctx, CxeAttachment* att, uint32_t* flags) {
  TextStats stats{};
  QmRc rc = pump_attachment(ctx, att, TextStatsSink, &stats, {});
  const bool nul = rc == INET_TEXT_HAS_NUL;
  if (rc && !nul) return rc;
  const uint32_t longest = stats.longestLine > stats.currentLine ? stats.longestLine : stats.currentLine;
  const bool short_lines = longest < ATT_PLAIN_LINE_LIMIT;
  // An empty file is no text: it goes out as data.
  if (!nul && short_lines && stats.bytes && stats.sevenBit == stats.bytes) {
    *flags = (*flags & ~ATT_ENC_LOW_NINE) | ATT_ENC_PLAIN;
    return 0;
  }
  *flags &= ~ATT_ENC_PLAIN;
  const uint16_t percent = stats.bytes ? static_cast<uint16_t>(uint64_t{stats.sevenBit} * 100 / stats.bytes) : 0;
  if (!nul && short_lines && percent > ATT_QP_MIN_PERCENT)
    *flags &= ~ATT_ENC_BASE64;
  else
    *flags &= ~(ATT_ENC_QP | ATT_ENC_QP_SAFE);
  return 0;
}

// True when the block holds host 16-bit text: a closing zero character, and
// every character's high byte a host character set.
bool is_host16(const unsigned char* p, size_t size) {
  for (size_t i = 0; i + 1 < size; i += 2) {
    if (p[i] == 0 && p[i + 1] == 0) return i > 0;
    if (p[i + 1] >= HOST_SET_LIMIT) return false;
  }
  return false;
}

}  // namespace

uint32_t att_word(const CxeAttachment* att, AttWord word) {
  uint32_t v = 0;
  std::memcpy(&v, att->reserved58 + word, sizeof v);
  return v;
}

void att_set_word(CxeAttachment* att, AttWord word, uint32_t value) {
  std::memcpy(att->reserved58 + word, &value, sizeof value);
}

std::string attachment_value_text(const CxeAttachment* att, uint16_t type) {
  static constexpr uint16_t ROOM = 1024;
  char text[ROOM] = {};  // a value too long is not copied: it reads as none
  uint16_t size = ROOM - 1;
  if (!att || GetAttachmentValue(att, type, text, &size) != 0 || size >= ROOM) return {};
  return std::string(text, strnlen(text, size));
}

std::string attachment_name_text(const CxeAttachment* att, uint32_t room) {
  if (!att || !att->display_name || room == 0) return {};
  const auto* p = static_cast<const unsigned char*>(att->display_name);
  const size_t size = _QmmmSize(att->display_name);
  if (is_host16(p, size)) return HostNameToText(att->display_name, room);
  std::string out(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size));
  if (out.size() > room - 1) out.resize(room - 1);
  header_clean(&out);
  return out;
}

uint16_t AttachmentUnixMode(const CxeAttachment* att) {
  uint16_t mode = 0;
  uint16_t size = sizeof mode;
  if (GetAttachmentValue(att, ATT_VALUE_UNIX_MODE, &mode, &size) == 0 && size == sizeof mode) return mode;
  return ATT_UNIX_MODE_DEFAULT;
}

void WriteInlineAttachmentBanner(CxeCtx* ctx, const CxeAttachment* att) {
  const CxeStringTable* strings = ctx->state->strings;
  const std::string name = attachment_name_text(att, ATT_BANNER_NAME_ROOM);
  std::string t = cxe_string(strings, STR_INLINE_BANNER_HEAD);
  t += name.empty() ? std::string(cxe_string(strings, STR_INLINE_BANNER_NO_NAME)) : name;
  t += cxe_string(strings, STR_INLINE_BANNER_TAIL);
  compose_write(ctx, t);
}

QmRc NameSoundAttachment(CxeCtx* ctx, CxeAttachment* att) {
  AgentThreadBlock* tb = agent_thread(ctx);
  if (tb->soundCounter == 0) tb->soundCounter = 1;
  if (tb->soundCounter > ATT_SOUND_MAX) return CX_GENERAL_ERROR;
  char name[16];
  std::snprintf(name, sizeof name, "SOUND%03u.WAV", static_cast<unsigned>(tb->soundCounter));
  auto* block = static_cast<uint16_t*>(_QmmmAlloc(SOUND_NAME_ROOM));
  if (!block) return CXE_OUT_OF_MEMORY;
  std::memset(block, 0, SOUND_NAME_ROOM);
  for (size_t i = 0; name[i]; ++i) block[i] = static_cast<unsigned char>(name[i]);
  _QmmmFree(att->display_name);
  att->display_name = block;
  ++tb->soundCounter;
  return 0;
}

QmRc AttachmentMimeType(CxeCtx* ctx, CxeAttachment* att) {
  if (att->kind == KIND_SOUND) {
    if (QmRc rc = NameSoundAttachment(ctx, att)) return rc;
  }
  if (att->state != ATT_VALUES_LIST) {
    const MimeTypeMap* map = &agent_record(ctx)->mimeTypeMap;
    char work[QMIO_PATH_MAX];
    if (CxeGetWorkDir(ctx, work) != 0) return CXE_OUT_OF_MEMORY;
    MimeTypeResult result{};
    if (QmRc rc = MimeTypeMapLookup(map, &result, att, work)) return rc;
    if (QmRc rc = MimeTypeSetAttachment(map, &result, att)) return rc;
  }
  // Without allowed encodings of its own every one is allowed; never
  // "nofixeol", which would send bare line ends into the DATA phase.
  uint32_t flags = MIME_ENCODINGS_ALL;
  uint16_t size = sizeof flags;
  if (GetAttachmentValue(att, ATT_VALUE_ENC_FLAGS, &flags, &size) != 0 || size != sizeof flags)
    flags = MIME_ENCODINGS_ALL;
  att_set_word(att, ATT_WORD_ENCODING, flags);
  return 0;
}

QmRc ChooseAttachmentEncoding(CxeCtx* ctx, CxeAttachment* att, uint32_t* flags_r) {
  uint32_t flags = att_word(att, ATT_WORD_ENCODING);
  if (flags & ATT_ENC_CONVERT) {
    flags &= ~ATT_ENC_CONVERT;
    if (agent_record(ctx)->convertAttachments) {
      CxeAttachmentIo io;
      // A document that cannot be made text goes out as it is.
      if (CxeGetAttachmentOpen(ctx, att, &io, "ASCI") == 0) {
        (void)CxeGetAttachmentClose(ctx, &io);  // always 0
        flags = (flags & ~ATT_ENC_MAC_ALL) | ATT_ENC_PLAIN;
      }
    }
  }
  if (flags & ATT_ENC_PLAIN) {
    if (QmRc rc = measure_text(ctx, att, &flags)) return rc;
  }
  const uint32_t chosen = first_of_order(flags & ATT_ENC_LOW_NINE);
  if (chosen & (ATT_ENC_BINHEX | ATT_ENC_APPLE_DOUBLE | ATT_ENC_APPLE_SINGLE))
    flags = (flags & ~ATT_ENC_LOW_NINE) | chosen;
  else if (chosen)
    flags = (flags & ~ATT_ENC_NON_MAC) | chosen;
  if (!(flags & ATT_ENC_LOW_NINE)) flags |= ATT_ENC_BASE64;
  att_set_word(att, ATT_WORD_ENCODING, flags);
  *flags_r = flags;
  return 0;
}

QmRc AddAttachment(CxeCtx* ctx, CxeAttachment* att) {
  CxeTraceEnter(ctx, TAG, "AddAttachment");
  (void)CxePulse(ctx);  // the stop code is the engine's to act on
  AgentThreadBlock* tb = agent_thread(ctx);
  const bool mime = tb->mimeFlag != 0;
  uint32_t flags = 0;
  QmRc rc = ChooseAttachmentEncoding(ctx, att, &flags);
  if (!rc && !mime) {
    if (flags & (ATT_ENC_MACBINARY | ATT_ENC_MAC_ALL))
      flags = (flags & ~ATT_ENC_LOW_NINE) | ATT_ENC_BINHEX;
    else if (!(flags & ATT_ENC_PLAIN) || agent_record(ctx)->uuencodeAll)
      flags = (flags & ~ATT_ENC_LOW_NINE) | ATT_ENC_UUENCODE;
  }
  if (!rc) {
    if (tb->openParts) compose_write(ctx, "\r\n");
    ++tb->openParts;
  }
  const uint32_t fallback = mime ? ATT_ENC_BASE64 : ATT_ENC_UUENCODE;
  if (!rc && (flags & ATT_ENC_BINHEX) && att_word(att, ATT_WORD_DOC_TYPE) != ATT_DOC_TYPE_BINHEX) {
    if (CxeAttachMacToBinHex(ctx, att, nullptr) != 0) flags = (flags & ~ATT_ENC_LOW_NINE) | fallback;
  }
  if (!rc && (flags & (ATT_ENC_APPLE_SINGLE | ATT_ENC_APPLE_DOUBLE)) && !APPLE_FILE_SOURCE_BUILT)
    flags = (flags & ~ATT_ENC_LOW_NINE) | fallback;
  uint16_t breaks = 1;
  if (rc) {
    // nothing more is written
  } else if (flags & ATT_ENC_PLAIN) {
    rc = WritePartHeader(ctx, PART_TEXT, nullptr, att);
    if (!rc && !mime) WriteInlineAttachmentBanner(ctx, att);
    const bool fix = !(flags & ATT_ENC_NO_FIX_EOL);
    if (!rc && fix && tb->dotStuff)
      rc = pump_to_stream(ctx, att, {{DotStuffStage, nullptr}, {CrlfStage, nullptr}});
    else if (!rc && fix)
      rc = pump_to_stream(ctx, att, {{CrlfStage, nullptr}});
    else if (!rc && tb->dotStuff)
      rc = pump_to_stream(ctx, att, {{DotStuffStage, nullptr}});
    else if (!rc)
      rc = pump_to_stream(ctx, att, {});
    if (!rc && !mime && tb->stream->lastByte != '\n') compose_write(ctx, "\r\n");
  } else if (flags & ATT_ENC_APPLE_SINGLE) {
    rc = WritePartHeader(ctx, PART_APPLEFILE, nullptr, att);
    if (!rc) rc = pump_apple_file(ctx, att, 1, 1);
  } else if (flags & ATT_ENC_APPLE_DOUBLE) {
    char* saved = nullptr;
    rc = SaveBoundary(ctx, &saved);
    if (!rc) rc = WriteMultipartHeader(ctx, MULTI_APPLEDOUBLE);
    if (!rc) compose_write(ctx, "\r\n");
    if (!rc) rc = WritePartHeader(ctx, PART_APPLEFILE, nullptr, att);
    if (!rc) rc = pump_apple_file(ctx, att, 1, 0);
    if (!rc) compose_write(ctx, "\r\n");
    if (!rc) rc = WritePartHeader(ctx, PART_APPLEDOUBLE_DATA, nullptr, att);
    if (!rc) rc = pump_apple_file(ctx, att, 0, 1);
    if (!rc) rc = WriteClosingBoundary(ctx, tb->stream);
    if (!rc) compose_write(ctx, "\r\n");
    rc = RestoreBoundary(ctx, saved, rc);
  } else if (flags & ATT_ENC_BASE64) {
    rc = WritePartHeader(ctx, PART_BASE64, nullptr, att);
    if (!rc) rc = pump_to_stream(ctx, att, {{Base64EncodeStage, &breaks}});
  } else if (flags & (ATT_ENC_QP | ATT_ENC_QP_SAFE)) {
    // No line end of the encoder's own after the last line: the boundary
    // that follows brings one, and a second would become part of the file.
    QpEncodeWords qp{(flags & ATT_ENC_QP) ? 0u : 1u, 0};
    rc = WritePartHeader(ctx, PART_QP, nullptr, att);
    if (!rc && tb->dotStuff)
      rc = pump_to_stream(ctx, att, {{DotStuffStage, nullptr}, {QpEncodeStage, &qp}});
    else if (!rc)
      rc = pump_to_stream(ctx, att, {{QpEncodeStage, &qp}});
  } else if (flags & ATT_ENC_UUENCODE) {
    UuencodeHeader uu{};
    uu.mode = AttachmentUnixMode(att);
    const std::string name = attachment_name_text(att, ATT_UU_NAME_ROOM);
    std::memcpy(uu.name, name.c_str(), name.size() + 1);
    uu.dotStuff = tb->dotStuff;
    rc = WritePartHeader(ctx, PART_UUENCODE, nullptr, att);
    if (!rc) rc = pump_to_stream(ctx, att, {{UuencodeStage, &uu}});
    if (!rc && uu.phase != UU_PHASE_DONE) rc = uuencode_empty(ctx, &uu);
  } else if (flags & ATT_ENC_BINHEX) {
    rc = WritePartHeader(ctx, PART_BINHEX, nullptr, att);
    if (!rc) rc = pump_to_stream(ctx, att, {{CrlfStage, nullptr}});
  }
  // "macbinary" alone: nothing is written.
  if (rc == CXE_NO_MORE) rc = 0;
  if (!rc) rc = tb->stream->error;
  CxeTraceExit(ctx, TAG, "AddAttachment", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}

QmRc attachment_group_step(CxeCtx* ctx, AttachmentGroup* group, CxeAttachment* att) {
  AgentThreadBlock* tb = agent_thread(ctx);
  const uint32_t want = att_word(att, ATT_WORD_FLAGS) & ATT_GROUP_BOTH;
  // Alternative wins where both flags are set.
  const uint32_t kind = (want & ATT_GROUP_ALTERNATIVE) ? ATT_GROUP_ALTERNATIVE : want;
  if (group->open && group->open != kind) {
    const QmRc rc = WriteClosingBoundary(ctx, tb->stream);
    group->open = 0;
    const QmRc restored = RestoreBoundary(ctx, group->saved, rc);
    group->saved = nullptr;
    if (restored) return restored;
  }
  if (!tb->mimeFlag || !kind || group->open) return 0;
  if (tb->openParts) compose_write(ctx, "\r\n");
  if (tb->boundary[0]) compose_write(ctx, std::string("--") + tb->boundary + "\r\n");
  if (QmRc rc = SaveBoundary(ctx, &group->saved)) return rc;
  group->open = kind;
  if (QmRc rc = WriteMultipartHeader(ctx, kind == ATT_GROUP_ALTERNATIVE ? MULTI_ALTERNATIVE : MULTI_PARALLEL))
    return rc;
  if (!tb->openParts) compose_write(ctx, "\r\n");
  return tb->stream->error;
}

QmRc attachment_group_end(CxeCtx* ctx, AttachmentGroup* group, QmRc result) {
  if (group->open && result == 0) result = WriteClosingBoundary(ctx, agent_thread(ctx)->stream);
  group->open = 0;
  result = RestoreBoundary(ctx, group->saved, result);
  group->saved = nullptr;
  return result;
}
