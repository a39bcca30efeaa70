// The ends of the conversion pipelines and the two stages that look at text:
// sources from an open host file or from memory, the sink into an output
// stream (send file or connection), the text measurer that picks an
// encoding, and the header filter that copies a received header block
// without the fields the gateway writes itself. Handler conventions: see
// inetconv/b64qp.h.
#pragma once
#include <cstdint>

#include "cxenv1a/qmio.h"
#include "engine/stages.h"

struct OutputStream;

enum : QmRc {
  INET_STREAM_FAILED = 34,   // the output stream recorded a failure
  INET_TEXT_HAS_NUL = 4546,  // a NUL byte: the content is binary
};

// Source; handler data: the open QmioFile, read from its current position.
// Produces what a read gives; a read failure other than the end of the file
// is the result, which stops the pipeline (the text would be cut short).
[[nodiscard]] QmRc FileSourceStage(const unsigned char* src, uint16_t* available, unsigned char* dst,
                                   uint16_t* room, CxeStage* stage);

// Handler data of MemorySourceStage; the position restarts at the first call.
struct MemorySource {
  const unsigned char* text;
  uint32_t length;
  uint32_t position;
};

// Source of `length` bytes of memory; 0x8101 when bytes remain but the text
// is missing.
[[nodiscard]] QmRc MemorySourceStage(const unsigned char* src, uint16_t* available, unsigned char* dst,
                                     uint16_t* room, CxeStage* stage);

// Sink; handler data: the OutputStream. Takes every byte; answers
// INET_STREAM_FAILED (34) once the stream has failed.
[[nodiscard]] QmRc OutputStreamSink(const unsigned char* src, uint16_t* count, unsigned char* dst, uint16_t* room,
                                    CxeStage* stage);

// Handler data of TextStatsSink; cleared at the first call (a caller whose
// text may be empty clears it first).
struct TextStats {
  uint32_t currentLine;  // bytes of the open line, CR included
  uint32_t longestLine;  // the longest line, the last one counted also without LF
  uint32_t bytes;
  uint32_t sevenBit;  // bytes below 0x80
  uint16_t percent;   // 7-bit bytes x 100 / bytes, set when the input ends
};

// Sink that measures text and takes every byte; INET_TEXT_HAS_NUL (4546) at
// the first NUL, with the counters as they were before it.
[[nodiscard]] QmRc TextStatsSink(const unsigned char* src, uint16_t* count, unsigned char* dst, uint16_t* room,
                                 CxeStage* stage);

// Field groups the header filter can leave out.
enum : uint32_t {
  HEADER_GROUP_MIME = 1,     // MIME-Version, Content-*, Encoding
  HEADER_GROUP_ADDRESS = 2,  // From, To, Cc, Bcc, Sender, Reply-To, ...
};

struct HeaderFilterEntry {
  const char* name;  // lower case, compared without regard to case
  uint32_t group;
};
extern const HeaderFilterEntry HeaderFilterTable[];
extern const unsigned HEADER_FILTER_ENTRIES;

// Handler data of HeaderFilterStage; set up at the first call but for the mask.
struct HeaderFilterState {
  uint32_t mask;   // groups to leave out
  uint32_t keep;   // the current field is copied
  uint32_t phase;  // HEADER_PHASE_*
};
enum : uint32_t { HEADER_PHASE_FIELD = 0, HEADER_PHASE_LINE_START = 1, HEADER_PHASE_BODY = 2 };

enum HeaderLine { HEADER_LINE_FIELD, HEADER_LINE_END_OF_BLOCK, HEADER_LINE_INCOMPLETE };
// Classes the line at `line` (length bytes visible): a field (its name
// before the first ":"; *keep_r 0 when the name is in the table under one of
// mask's groups, else 1), the end of the header block (an LF before any
// ":"), or incomplete (neither is visible yet).
HeaderLine HeaderLineClass(const unsigned char* line, unsigned length, uint32_t mask, uint32_t* keep_r);

// Copies the header block of a message without the fields of the masked
// groups; folded lines go with their field; the empty line and the body are
// never copied.
[[nodiscard]] QmRc HeaderFilterStage(const unsigned char* src, uint16_t* available, unsigned char* dst,
                                     uint16_t* room, CxeStage* stage);
