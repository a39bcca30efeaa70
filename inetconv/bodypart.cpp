// The body text of a message as a part (MIME) or as wrapped plain text.
#include <cstring>

#include "engine/result.h"
#include "engine/stages.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "hostmsg/stdmsg.h"
#include "inetconv/agent.h"
#include "inetconv/b64qp.h"
#include "inetconv/bodytext.h"
#include "inetconv/charset_detect.h"
#include "inetconv/charset_out.h"
#include "inetconv/charset_single.h"
#include "inetconv/compose.h"
#include "inetconv/linestages.h"
#include "inetconv/streamends.h"
#include "inetconv/textstream.h"

namespace {

// Sends a message body in two passes over the same text. The first runs it through a charset
// detector; the second converts and encodes it through a stage chain into the agent thread's
// stream. The first pass has to finish before the part header is written, because its result picks
// the charset and encoding named there. Each pass reads the record's kept body text if there is
// one, otherwise a standard message opened afresh for that pass.
constexpr const char* TAG = "SmtpSend";
constexpr uint16_t CHAIN_BUFFER = 4096;
// Below this share of 7-bit bytes a body goes out in base64.
constexpr uint16_t QP_MIN_PERCENT = 90;

// The first pass: the body's charset and its share of 7-bit bytes.
QmRc measure_body(CxeCtx* ctx, QmfField* record, DetectState* ds) {
  BodyText* kept = body_text_of(ctx, record);
  CxeStandardMsg m;
  QmRc rc = kept ? 0 : CxeStandardMsgOpenBase(ctx, record, &m, compose_body_mask(record), CXE_STD_LABELS, 70);
  if (rc == 0) {
    CxeStage chain[2];
    // Stages are added output end first, so the source comes last and data flows from it back to
    // the sink.
    CxeStage* c = chain;
    CxeStageAdd(&c, CharsetDetectSink, ds, CHAIN_BUFFER);
    if (kept)
      CxeStageAdd(&c, BodyTextSource, kept, 0);
    else
      CxeStageAdd(&c, std_msg_stream, &m, 0);
    CxeStage* cursor = nullptr;
    rc = CxeStagesAlloc(chain, &cursor);
    if (!rc) rc = CxeStagesPump(chain, &cursor);
    (void)CxeStagesFree(chain);  // always 0
  }
  if (!kept) (void)CxeStandardMsgClose(ctx, &m);  // always 0
  // CXE_NO_MORE is the normal end of the source, not a failure.
  return rc == CXE_NO_MORE ? 0 : rc;
}

}  // namespace

QmRc AddMessage(CxeCtx* ctx, QmfField* record) {
  CxeTraceEnter(ctx, TAG, "AddMessage");
  (void)CxePulse(ctx);  // the stop code is the engine's to act on
  AgentThreadBlock* tb = agent_thread(ctx);
  AgentRecord* a = agent_record(ctx);
  DetectState ds{};
  ds.katakanaFlag = tb->mimeFlag;
  CharsetDetectReset(&ds);
  QmRc rc = measure_body(ctx, record, &ds);
  CharsetId cs = static_cast<CharsetId>(ds.result);
  // Switched before the header and converter data are filled in, so both use the same charset.
  if (cs == CHARSET_ISO_8859_5 && a->useKoi8) cs = CHARSET_KOI8_R;
  // 89 percent gives 2 (base64), 90 gives 1 (quoted-printable); without mimeFlag the value goes
  // unused.
  PartCharset pc{cs, static_cast<uint16_t>(ds.percentage < QP_MIN_PERCENT ? 2 : 1)};
  if (!rc && tb->mimeFlag) rc = WritePartHeader(ctx, PART_BODY, &pc, nullptr);
  BodyText* kept = body_text_of(ctx, record);
  CxeStandardMsg m;
  bool opened = false;
  if (!rc && !kept) {
    rc = CxeStandardMsgOpenBase(ctx, record, &m, compose_body_mask(record), CXE_STD_LABELS, 70);
    // Set even when the open fails, so the close below runs either way.
    opened = true;
  }
  if (!rc) {
    // At most six stages are added, since WrapStage excludes the encoder and HanToZenkakuStage.
    CxeStage chain[7];
    CxeStage* c = chain;
    uint16_t wrap = a->wrapLength;
    uint16_t breaks = 1;
    QpEncodeWords qp{0, 1};
    // US-ASCII text is converted as ISO-8859-1, while the header still gets cs.
    HostToSingleByteData single{0, cs == CHARSET_US_ASCII ? uint32_t{CHARSET_ISO_8859_1} : uint32_t{cs}};
    CharsetOutStageData multi{};
    multi.outputCharset = cs;
    multi.charMap = ctx->state->charMap;
    multi.substitute = CHARSET_NONE;
    CxeStageAdd(&c, OutputStreamSink, tb->stream, CHAIN_BUFFER);
    // Next to the sink, so it sees lines as the encoder leaves them.
    if (tb->dotStuff) CxeStageAdd(&c, DotStuffStage, nullptr, CHAIN_BUFFER);
    if (tb->mimeFlag) {
      if (pc.encoding == 2)
        CxeStageAdd(&c, Base64EncodeStage, &breaks, CHAIN_BUFFER);
      else
        CxeStageAdd(&c, QpEncodeStage, &qp, CHAIN_BUFFER);
    }
    // The tests rely on the numeric order of CharsetId.
    if (cs < CHARSET_ISO_2022_JP)
      CxeStageAdd(&c, HostToSingleByteStage, &single, CHAIN_BUFFER);
    else if (cs >= CHARSET_EUC_CN && cs <= CHARSET_EUC_TW)
      CxeStageAdd(&c, HostToEucStage, &multi, CHAIN_BUFFER);
    else
      CxeStageAdd(&c, HostToIso2022Stage, &multi, CHAIN_BUFFER);
    if (tb->mimeFlag && cs == CHARSET_ISO_2022_JP) CxeStageAdd(&c, HanToZenkakuStage, nullptr, CHAIN_BUFFER);
    if (!tb->mimeFlag) CxeStageAdd(&c, WrapStage, &wrap, CHAIN_BUFFER);
    if (kept)
      CxeStageAdd(&c, BodyTextSource, kept, 0);
    else
      CxeStageAdd(&c, std_msg_stream, &m, 0);
    CxeStage* cursor = nullptr;
    rc = CxeStagesAlloc(chain, &cursor);
    if (!rc) rc = CxeStagesPump(chain, &cursor);
    (void)CxeStagesFree(chain);  // always 0
    if (rc == CXE_NO_MORE) rc = 0;
  }
  if (opened) (void)CxeStandardMsgClose(ctx, &m);  // always 0
  if (!rc) {
    ++tb->openParts;
    if (tb->stream->lastByte != '\n') compose_write(ctx, "\r\n");
    // Picks up a failed write of the line end too.
    rc = tb->stream->error;
  }
  CxeTraceExit(ctx, TAG, "AddMessage", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}
