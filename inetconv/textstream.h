// The two buffered streams that carry message text: the line reader reads a
// spool file or a memory text line by line without copying lines out of its
// buffer; the output stream collects output in an 8192-byte buffer and writes
// it to a file, a TCP connection, or hands it back as a memory block when it
// never had to be written out.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct QmioFile;
struct SvTcpEndpoint;

// Bytes of one file read, and the unread tail below which the reader refills.
constexpr uint32_t LINE_READER_READ = 4096;
constexpr uint32_t LINE_READER_TAIL = 512;
// Room of the file-mode buffer: tail, one read and a terminator.
constexpr uint32_t LINE_READER_BUFFER = LINE_READER_TAIL + LINE_READER_READ + 1;
// The longest piece of a line without end handed out at once.
constexpr uint32_t LINE_READER_PIECE = 4095;

// The caller's record. Lines are read in place: a line starts at
// buffer + readPos and ends where LineReaderNextLine points.
struct LineReader {
  char* current;  // set by the caller to buffer after LineReaderInit
  char* buffer;   // owned in file mode, the caller's text in memory mode
  uint32_t readPos;
  uint32_t countedPos;  // line ends before this position are counted
  uint32_t length;      // bytes of data in the buffer
  int32_t lineCount;    // lines passed so far
  int32_t fileOffset;   // file offset of buffer[0]
  QmioFile* file;       // null in memory mode
  int32_t moreData;     // the file may hold more than is buffered
  int32_t pendingLf;    // a CR ended the data: an LF at readPos belongs to it
};

// Memory mode over text (length bytes) when text is given, else file mode over
// the open file with a new buffer. 0 or 0x8101.
[[nodiscard]] QmRc LineReaderInit(LineReader* reader, QmioFile* file, char* text, uint32_t length);
// Frees the buffer in file mode; the record is left empty.
void LineReaderFree(LineReader* reader);
// Makes sure that more than 512 unread bytes are buffered when the file has
// them; call it before looking at each line. 0 or the file's read error. The
// data have ended when moreData is 0 and readPos equals length.
[[nodiscard]] QmRc LineReaderFill(LineReader* reader);
// Passes the current line and counts it; answers its end (the CR or LF). A
// line without end within the data, or longer than 4095 bytes, is handed out
// in pieces: the answer is the cut point and the line is not counted.
char* LineReaderNextLine(LineReader* reader);
// Positions the reader at offset of the file (or text). The line count is
// kept. 0, 0x8200 (memory mode, beyond the text) or the file's error.
[[nodiscard]] QmRc LineReaderSeek(LineReader* reader, int32_t offset);
// Counts the line ends between the counted-up-to and read positions.
void LineReaderCountLines(LineReader* reader);

// One piece of a line as LineReaderPiece hands it out: the bytes (in the
// reader's buffer, valid until the next call), the line end that follows
// them as it stands (none when the line goes on in the next piece), and
// whether the piece begins a line.
struct LinePiece {
  const char* text;
  uint32_t length;
  const char* lineEnd;  // "\r\n", "\r", "\n" or ""
  bool whole;           // a line end follows: the line is complete
  bool lineStart;
};
// The next piece: 1 with *piece set, 0 at the end of the data, or -1 with
// *rc_r the file's read error. A last line without line end comes whole.
// `at_line_start` is the caller's word (start it at true); the routine keeps it.
[[nodiscard]] int LineReaderPiece(LineReader* reader, LinePiece* piece, bool* at_line_start, QmRc* rc_r);

// Bytes the output stream collects before it writes them out.
constexpr uint32_t OUTPUT_STREAM_BUFFER = 8192;

// Creates the target file at the first flush: (context, target) -> 0 or a
// failure, which becomes the stream's error.
using OutputStreamOpenFn = QmRc (*)(void* context, void* target);

struct OutputStream {
  char* current;  // set by the caller to buffer after OutputStreamInit
  char* buffer;   // OUTPUT_STREAM_BUFFER + 1 bytes
  uint32_t used;
  void* target;  // the QmioFile written to, also handed to the open routine
  QmRc error;    // the first failure; once set nothing more is written
  int32_t opened;
  OutputStreamOpenFn open;
  void* openContext;
  SvTcpEndpoint* connection;  // when set, output goes to the connection
  unsigned char lastByte;     // the last byte written
};

// 0 or 0x8101. Without an open routine the target counts as opened.
[[nodiscard]] QmRc OutputStreamInit(OutputStream* stream, void* target, OutputStreamOpenFn open, void* context,
                                    SvTcpEndpoint* connection);
// Appends count bytes (at most 8192), writing the buffer out first when they
// do not fit. Answers the stream.
OutputStream* OutputStreamWrite(OutputStream* stream, const void* bytes, uint32_t count);
// Writes the buffered bytes out (or drops them after a failure).
void OutputStreamFlush(OutputStream* stream);
// Ends the stream. When an open routine was given but never called and the
// caller asks for the block, *block_r gets the output as a block of used + 1
// bytes (NUL-ended; free it with _QmmmFree) and *length_r its length; else
// what is still buffered is written out (a stream that was opened) or
// dropped, the buffer is freed, *block_r is null and *length_r 0.
void OutputStreamFinish(OutputStream* stream, char** block_r, uint32_t* length_r);
