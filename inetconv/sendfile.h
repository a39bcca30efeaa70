// Send files: the spool files in the home's "send" directory that hold the
// destination host, the SMTP dialogue and the message text in its middle.
// Every writer creates one with CreateSendFile, writes its lines through the
// output stream with the writers below, and ends it with CloseSendFile; the
// SMTP client speaks it line by line and the result processing reads it again.
//
// Format (8-bit text, each line ended by CR LF): destination host; "HELO "
// domain; "MAIL FROM:<" reverse path ">"; one "RCPT TO:<" path ">" per
// recipient; "DATA"; the message text, dot-stuffed and ended by CR LF; ".";
// "QUIT".
//
// Name: "x" while written, "s" when complete; seven hexadecimal digits of the
// GMT seconds; "."; "0" (after a clash at completion "9" down to "2"); two
// counter characters, 01..99 and 00, then the other two-character names of
// digits and lower-case letters (0a .. zz), then 01 again. The name with "s"
// and "0" is the message's foreign identity, never given twice: a writer that
// would reuse a name of its clock second takes the next second's digits.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmio.h"

struct CxeCtx;
struct OutputStream;
struct CxeAcctDest;

constexpr uint32_t SEND_FILE_NAME_LENGTH = 12;
// Create attempts of one file, rename attempts at its completion.
constexpr int SEND_FILE_ATTEMPTS = 9;
// Names the counter gives within one clock second before the time digits
// run ahead.
constexpr uint32_t SEND_FILE_NAMES_PER_SECOND = 1296;
// Age after which an "x" file left in "send" is taken as a crash's remains.
constexpr int64_t SEND_FILE_STALE_SECONDS = 3600;

// CloseSendFile's keep argument.
enum : int {
  SEND_FILE_DISCARD = 0,   // delete what was written
  SEND_FILE_COMPLETE = 1,  // to disk, renamed to its "s" name, announced
  SEND_FILE_SYNC_ONLY = 2  // to disk under its "x" name; SendFilePublish completes it
};

// The caller's file handle. Zeroed by CreateSendFile.
struct SendFileHandle {
  QmioFile file;             // the stream's target
  CxeCtx* ctx;               // for the stream's open routine
  int rendering;             // the thread renders for a mailbox client
  int opened;                // the file exists
  char dir[QMIO_PATH_MAX];   // "send" or the session's work directory
  char path[QMIO_PATH_MAX];  // the file as created
  char name[SEND_FILE_NAME_LENGTH + 1];
  uint32_t size;  // bytes written, set by CloseSendFile
};

// Prepares the stream over the handle; nothing exists on disk until the
// first flush. 0, or 0x8101 without a stream buffer.
[[nodiscard]] QmRc CreateSendFile(CxeCtx* ctx, SendFileHandle* handle, OutputStream* stream);
// The stream's open routine: creates the file under a fresh name, at most 9
// attempts. 0 or the file layer's error (0x8101 without a home).
[[nodiscard]] QmRc SendFileOpen(CxeCtx* ctx, SendFileHandle* handle);
// The foreign identity of the open file: "s" first, "0" in position 10,
// lower case. name_r has 13 bytes.
void SendFileFinalName(const SendFileHandle* handle, char* name_r);
// Ends the file (keep: SEND_FILE_*). memory_r (or null) receives a text that
// never left the buffer, as a block of its length + 1 bytes (NUL-ended; free
// with _QmmmFree); acct (or null) receives the size in bytes as its first
// number. 0 or the first failure.
[[nodiscard]] QmRc CloseSendFile(CxeCtx* ctx, SendFileHandle* handle, OutputStream* stream, char** memory_r,
                                 CxeAcctDest* acct, int keep);
// Completes a file closed with SEND_FILE_SYNC_ONLY: x_name (12 characters)
// in the home's "send" is renamed to its "s" name, the directory synced and
// the file announced. 0 or the last rename's failure (the file stays).
[[nodiscard]] QmRc SendFilePublish(CxeCtx* ctx, const char* x_name, uint32_t size);
// Called by a writer after a completed file: tells the SMTP daemon.
void SendFileKick(CxeCtx* ctx);

// The line writers. The text writer dot-stuffs lines that begin with "."
// (the line start carries across calls); SendFileWriteEnd adds CR LF when the
// text did not end with a line feed, then ".", "QUIT".
void SendFileWriteHost(OutputStream* stream, const char* host);
void SendFileWriteHelo(OutputStream* stream, const char* domain);
void SendFileWriteMail(OutputStream* stream, const char* reverse_path);
void SendFileWriteRcpt(OutputStream* stream, const char* forward_path);
void SendFileWriteData(OutputStream* stream);
void SendFileWriteText(OutputStream* stream, const char* text, uint32_t length);
void SendFileWriteEnd(OutputStream* stream);

// Start-up: deletes the "x" files in the home's "send" older than an hour,
// one log line each. Answers how many went.
uint32_t SendFileSweep(CxeCtx* ctx);

// The name counter, for tests: back to the state at process start.
void send_file_counter_reset();
// The two counter characters of the cycle position (0 -> "01").
void send_file_counter_chars(uint32_t position, char* out2);
