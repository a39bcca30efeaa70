// Trace lines: the entry or exit of an operation with its typed arguments,
// written as level-0 log lines. Every line is handed to the log as an
// argument of "%s0", so a "%" inside a traced text is never a directive.
#include "engine/trace.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cxenv1a/qmmem.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"

namespace {

// Longest trace line; longer ones are cut.
constexpr size_t TRACE_LINE_MAX = 511;
// Depths from 1 to this indent; any other depth writes at column 0.
constexpr int32_t TRACE_INDENT_MAX = 29;
constexpr size_t DUMP_PIECE = 16;
// Dump columns after the indentation.
constexpr size_t DUMP_BYTES_COL = 8;
constexpr size_t DUMP_OPEN_COL = 45;
constexpr size_t DUMP_CLOSE_COL = 63;
constexpr size_t DUMP_LINE = 64;

int32_t indent_of(int32_t depth) { return depth >= 1 && depth <= TRACE_INDENT_MAX ? depth : 0; }

// A line under construction, never longer than TRACE_LINE_MAX.
struct Line {
  char text[TRACE_LINE_MAX + 1];
  size_t n = 0;
  explicit Line(int32_t blanks) {
    text[0] = 0;
    pad(static_cast<size_t>(blanks));
  }
  void pad(size_t blanks) {
    while (blanks-- > 0 && n < TRACE_LINE_MAX) text[n++] = ' ';
    text[n] = 0;
  }
  void add(const char* s) {
    while (s && *s && n < TRACE_LINE_MAX) text[n++] = *s++;
    text[n] = 0;
  }
  template <class... T>
  void addf(const char* format, T... v) {
    char piece[TRACE_LINE_MAX + 1];
    std::snprintf(piece, sizeof piece, format, v...);
    add(piece);
  }
};

QmRc put(CxeCtx* ctx, const Line& line) { return CxeLogMsg(ctx, 0, "%s0", static_cast<const char*>(line.text)); }

// The dump lines of a buffer at the given indentation.
QmRc dump(CxeCtx* ctx, int32_t indent, const unsigned char* bytes, size_t length) {
  QmRc rc = 0;
  for (size_t at = 0, lineNo = 0; at < length; at += DUMP_PIECE, ++lineNo) {
    size_t n = length - at < DUMP_PIECE ? length - at : DUMP_PIECE;
    char row[DUMP_LINE + 1];
    std::memset(row, ' ', DUMP_LINE);
    row[DUMP_LINE] = 0;
    char offset[16];
    std::snprintf(offset, sizeof offset, "%03zX0", lineNo & 0xFFF);
    std::memcpy(row + 2, offset, 4);
    size_t col = DUMP_BYTES_COL;
    for (size_t i = 0; i < n; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", bytes[at + i]);
      row[col] = hex[0];
      row[col + 1] = hex[1];
      col += 2;
      if (i % 4 == 3) ++col;
      unsigned char c = bytes[at + i];
      row[DUMP_OPEN_COL + 1 + i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    row[DUMP_OPEN_COL] = '>';
    row[DUMP_CLOSE_COL] = '<';
    Line line(indent);
    line.add(row);
    QmRc r = put(ctx, line);
    if (rc == 0) rc = r;
  }
  return rc;
}

void text_item(Line& line, const CxeArg& a, const char* missing) {
  const char* t = a.kind == CxeArgKind::Text ? a.text : nullptr;
  if (!t) {
    line.add(missing);
    return;
  }
  line.add(">");
  line.add(t);
  line.add("<");
}

// The block of a buffer item: address and length; a plain number or pointer
// argument has no length and dumps nothing.
void block_of(const CxeArg& a, const unsigned char** p_r, size_t* n_r) {
  *p_r = nullptr;
  *n_r = 0;
  if (a.kind == CxeArgKind::Block || a.kind == CxeArgKind::Pointer) {
    *p_r = static_cast<const unsigned char*>(a.ptr);
    *n_r = a.kind == CxeArgKind::Block ? a.length : 0;
  }
}

uint64_t number_of(const CxeArg& a) {
  if (a.kind == CxeArgKind::Number) return static_cast<uint64_t>(a.num);
  return reinterpret_cast<uintptr_t>(a.ptr);
}

QmRc result_item(CxeCtx* ctx, int32_t indent, QmRc code) {
  const CxeResultRow* row = cxe_result_row(code);
  Line line(indent + 2);
  if (row && row->text) {
    line.add(row->text);
    return put(ctx, line);
  }
  // The one line with formatter directives: the code in decimal and in hex.
  line.add("Undefined Return Code: %r0 (X'%x1').");
  return CxeLogMsg(ctx, 0, line.text, static_cast<uint32_t>(code), static_cast<uint32_t>(code));
}

// One argument item: its line(s). 0 or the log's result.
QmRc item(CxeCtx* ctx, int32_t indent, const CxeArg& a) {
  Line line(indent + 2);
  uint64_t v = number_of(a);
  switch (a.traceKind) {
    case CXE_TRC_TEXT:
      text_item(line, a, "Bad Handle to String");
      break;
    case CXE_TRC_TEXT_OR_NULL:
      text_item(line, a, "Bad Handle to String");
      break;
    case CXE_TRC_BUFFER:
    case CXE_TRC_HANDLE_BUFFER: {
      const unsigned char* p = nullptr;
      size_t n = 0;
      block_of(a, &p, &n);
      bool handle = a.traceKind == CXE_TRC_HANDLE_BUFFER;
      // A host block is dumped no further than its own size.
      if (handle && p && n > _QmmmSize(p)) n = _QmmmSize(p);
      line.addf(handle ? "BUFFER HANDLE DUMP  %d (0x%X) bytes" : "BUFFER DUMP  %d (0x%X) bytes",
                static_cast<int>(a.length), static_cast<unsigned>(a.length));
      QmRc rc = put(ctx, line);
      if (handle && !p) {
        Line bad(indent + 2);
        bad.add("Bad Handle to Buffer");
        QmRc r = put(ctx, bad);
        return rc ? rc : r;
      }
      QmRc r = p ? dump(ctx, indent, p, n) : 0;
      return rc ? rc : r;
    }
    case CXE_TRC_HANDLE:
      line.addf("HANDLE %" PRIu64, v);
      break;
    case CXE_TRC_U16:
      line.addf("WUWORD %u", static_cast<unsigned>(static_cast<uint16_t>(v)));
      break;
    case CXE_TRC_S16:
      line.addf("WSWORD %d", static_cast<int>(static_cast<int16_t>(v)));
      break;
    case CXE_TRC_U32:
      line.addf("WUDWORD %lu", static_cast<unsigned long>(static_cast<uint32_t>(v)));
      break;
    case CXE_TRC_S32:
      line.addf("WSDWORD %ld", static_cast<long>(static_cast<int32_t>(v)));
      break;
    case CXE_TRC_HEX16:
      line.addf("HEX WORD %04x", static_cast<unsigned>(static_cast<uint16_t>(v)));
      break;
    case CXE_TRC_HEX32:
      line.addf("HEX DWORD %08lx", static_cast<unsigned long>(static_cast<uint32_t>(v)));
      break;
    case CXE_TRC_BOOL:
      line.add(v != 0 ? "TRUE" : "FALSE");
      break;
    case CXE_TRC_RESULT:
      return result_item(ctx, indent, static_cast<QmRc>(v));
    case CXE_TRC_INT:
      line.addf("WINT %d", static_cast<int>(static_cast<int32_t>(v)));
      break;
    case CXE_TRC_TEXT16: {
      const uint16_t* units = a.kind == CxeArgKind::Text16 ? a.text16 : nullptr;
      if (!units) {
        line.add("Bad Handle to String");
        break;
      }
      Line second(indent + 2);
      for (const uint16_t* u = units; *u && line.n < TRACE_LINE_MAX; ++u) {
        line.addf("%02X,%02X ", static_cast<unsigned>(*u & 0xFF), static_cast<unsigned>(*u >> 8));
        second.add("    . ");
      }
      QmRc rc = put(ctx, line);
      QmRc r = put(ctx, second);
      return rc ? rc : r;
    }
    case CXE_TRC_POINTER:
      // A pointer shows all its digits: 16 on a 64-bit build.
      line.addf("POINTER %0*" PRIXPTR, static_cast<int>(2 * sizeof(void*)), static_cast<uintptr_t>(v));
      break;
    default:
      return 0;  // not a trace item: takes no line
  }
  return put(ctx, line);
}

void trace_at(CxeCtx* ctx, const char* tag, const char* name, const char* mark, CxeArgs args) {
  if (!ctx || !ctx->state || !ctx->state->traceOn) return;
  (void)CxeTraceWrite(ctx, tag, name, mark, ctx->traceDepth, args);  // callers of the trace ignore its result
}

}  // namespace

QmRc CxeTraceWrite(CxeCtx* ctx, const char* tag, const char* name, const char* mark, int32_t depth, CxeArgs args) {
  int32_t indent = indent_of(depth);
  Line head(indent);
  head.add(mark);
  if (tag) {
    head.add(tag);
    head.add(":");
  }
  head.add(name);
  QmRc rc = put(ctx, head);
  for (const CxeArg& a : args) {
    if (a.traceKind == CXE_TRC_END) break;
    QmRc r = item(ctx, indent, a);
    if (rc == 0) rc = r;
  }
  return rc;
}

void CxeTraceEnterArgs(CxeCtx* ctx, const char* tag, const char* name, CxeArgs args) {
  if (!ctx) return;
  ++ctx->traceDepth;
  trace_at(ctx, tag, name, "{", args);
}

void CxeTraceExitArgs(CxeCtx* ctx, const char* tag, const char* name, CxeArgs args) {
  if (!ctx) return;
  trace_at(ctx, tag, name, "}", args);
  --ctx->traceDepth;
}

void CxeTracePointArgs(CxeCtx* ctx, const char* tag, const char* name, CxeArgs args) {
  trace_at(ctx, tag, name, "#", args);
}

void CxeHexDump(CxeCtx* ctx, const void* address, size_t length) {
  if (!ctx || !address) return;
  (void)dump(ctx, indent_of(ctx->traceDepth), static_cast<const unsigned char*>(address),
             length);  // as any trace line
}

void CxeTraceReset(CxeCtx* ctx) {
  if (ctx) ctx->traceDepth = 0;
}

void CxeTraceOff(CxeCtx* ctx) {
  if (ctx && ctx->state) ctx->state->traceOn = 0;
}

CxeTraceScope::CxeTraceScope(CxeCtx* ctx, const char* tag, const char* name)
    : ctx_(ctx), tag_(tag), name_(name), on_(ctx && ctx->state && ctx->state->traceOn) {
  if (on_) CxeTraceEnter(ctx_, tag_, name_);
}

CxeTraceScope::~CxeTraceScope() {
  if (on_) CxeTraceExit(ctx_, tag_, name_, cxe_trc(CXE_TRC_RESULT, rc_));
}
