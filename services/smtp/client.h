// The SMTP client's parts: the sequential reader of a claimed send file,
// the reply reader (a core over any line source, so it is tested and fuzzed
// without a socket) and the moves between "send" and "result". The sender
// thread itself is SmtpSenderThread (daemon.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmio.h"
#include "services/smtp/sock.h"

struct CxeCtx;

// Bytes read from a send file at a time.
constexpr uint32_t SEND_READER_BUFFER = 4096;
// Longest destination line read, longest with its line end that names a host.
constexpr uint32_t SMTP_HOST_LINE_READ = 384;
constexpr uint32_t SMTP_HOST_LINE_MAX = 65;
// Longest dialogue line; the block of message data and its flush mark.
constexpr uint32_t SMTP_COMMAND_LINE_MAX = 512;
constexpr uint32_t SMTP_DATA_BLOCK = 512;
constexpr uint32_t SMTP_DATA_FLUSH = 432;
// Bytes of a reply line that are judged and recorded (with room for the
// NUL, and for the CR LF that a cut line gets).
constexpr uint32_t SMTP_REPLY_LINE_MAX = 127;

struct SendFileReader {
  QmioFile* file;
  unsigned char data[SEND_READER_BUFFER];
  uint32_t at;
  uint32_t have;
  bool ended;  // the file gave its last byte (or could not be read)
};
void send_reader_init(SendFileReader* reader, QmioFile* file);
// Copies the next line into out, *length_io bytes at most (no NUL added):
// 1 a whole line, its LF kept; 0 the capacity was filled first (the rest
// follows at the next call); -1 the file ended or cannot be read (a last
// piece without LF is dropped). *length_io = bytes copied.
[[nodiscard]] int SendFileReadLine(SendFileReader* reader, char* out, uint32_t* length_io);

// A source of reply lines: SockReadLine's contract (1 a line with its LF, 0
// capacity - 1 bytes without LF, -1 failed), out NUL-ended.
using SmtpLineSource = int (*)(void* user, char* out, uint32_t capacity, uint32_t* length_r);

struct SmtpReplyLine {
  char text[SMTP_REPLY_LINE_MAX + 3];
  uint32_t length;  // as recorded: as received, or cut with CR LF added
};
// Reads one reply: skips its continuation lines; the final line is the
// first whose fourth byte is a blank, CR, LF or missing. Only the first
// 127 bytes of a line are judged; the rest of a longer line is read and
// dropped. The class (the first character's digit, 0 for another
// character), or -1 when reading failed.
[[nodiscard]] int smtp_reply_scan(SmtpLineSource read, void* user, SmtpReplyLine* final_r);
// smtp_reply_scan over the connection's reader; with a result file the final
// line is written to it, unless data_flag is set and the class is 3.
[[nodiscard]] int SmtpReadReply(SockReader* reader, QmioFile* result, bool data_flag);

// out (QMIO_PATH_MAX) := the spool root's directory sub, with name when given.
[[nodiscard]] QmRc smtp_spool_path(char* out, const char* sub, const char* name);
// The result file's name of a send file: "r" and the name from its second character on.
void smtp_result_name(const char* name, char* out, size_t room);

enum : int { SMTP_SPOOL_CREATE_RESULT = 2, SMTP_SPOOL_MOVE_SEND = 3 };
// Under the spool lock. SMTP_SPOOL_CREATE_RESULT creates the result file of
// the send file name ("r" and the name from its second character on) in
// "result" with an exclusive create, open in *result: 0 or -1 (also when it
// exists already). SMTP_SPOOL_MOVE_SEND moves the send file from "send" to
// "result": 0, or -1 with *rc_r the file layer's code (nothing is deleted).
[[nodiscard]] int SmtpSpoolMove(CxeCtx* ctx, const char* name, int operation, QmioFile* result, QmRc* rc_r);
