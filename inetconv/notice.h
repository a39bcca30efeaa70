// Status notices: the messages from "Mailer-Daemon" at the Internet domain
// that tell an Internet sender what became of its mail (undeliverable,
// delivered, opened ...). A notice is an ordinary send file with an empty
// reverse path, so a failing notice never makes another one. Callers build
// one in a fixed order: StatusMessageStart, NoticeAddRecipient for each
// recipient, optionally StatusMessageAddTransportInfo and
// NoticeAddReturnedMessage, then StatusMessageFinish. After a failed start
// the later steps do nothing, so no incomplete notice is ever queued.
#pragma once
#include <cstdint>
#include <string>

#include "cxenv1a/codes.h"
#include "inetconv/agent.h"
#include "inetconv/charset_multi.h"
#include "inetconv/sendfile.h"
#include "inetconv/textstream.h"

struct CxeCtx;
struct LineReader;

// The caller's record of one notice under construction (zero it first).
struct StatusNotice {
  CxeCtx* ctx;
  SendFileHandle file;
  OutputStream stream;
  char boundary[AGENT_BOUNDARY_ROOM];
  int returnedMessage;  // a returned message was added
  CharsetState charset;
  // The notice's own: 1 between a good start and the finish; the text of the
  // current text part, encoded when the part ends; the thread block's fields
  // as they were before the start.
  int started;
  std::string pending;
  OutputStream* savedStream;
  void* savedSendFile;
  char* savedBoundary;
  uint16_t savedMime;
};

// Status bits that have texts, and the reason and status entries they give.
// 0 when none of the bits has a text.
struct NoticeTexts {
  uint32_t reason;
  uint32_t status;
};
NoticeTexts notice_texts(uint32_t status_bits);

// Writes the envelope, the headers and the opening text of a notice to
// `recipient` (an address text). 0; CX_GENERAL_ERROR when the bits give no
// reason (no file is made); 0x8101; a stream or route failure (the file
// begun is discarded).
[[nodiscard]] QmRc StatusMessageStart(CxeCtx* ctx, StatusNotice* notice, const char* recipient,
                                      uint32_t status_bits);
// One recipient line: TAB, the address, " (" reply ")" when a reply is
// given, CR LF. 0 (nothing after a failed start) or 0x8101.
[[nodiscard]] QmRc NoticeAddRecipient(StatusNotice* notice, const char* address, const char* reply);
// An empty line, the transport heading, then the host text in the notice
// charset with a TAB at the start of every line (the host line break
// becomes a line end). Nothing for a null text. 0 or the stream's failure.
[[nodiscard]] QmRc StatusMessageAddTransportInfo(StatusNotice* notice, const char* host_text);
// The message text of the spool file under the reader (a send file or a
// receive file), up to "mudas" x 1024 bytes of whole lines, after its
// heading; with MIME as a message/rfc822 part. Nothing while "mudas" is 0.
// 0 or the reader's or stream's failure.
[[nodiscard]] QmRc NoticeAddReturnedMessage(StatusNotice* notice, LineReader* spool);
// The closing text (when no message was returned and a subject or message
// id is given), the closing boundary, "." and "QUIT"; completes and queues
// the file, counts it and tells the sender. On a stream failure the file is
// discarded and the failure returned. Ends the notice in every case.
[[nodiscard]] QmRc StatusMessageFinish(StatusNotice* notice, const char* message_id, const char* subject);
// Appends a body text (strings-file code page) to the current text part,
// which is written in the notice charset when the part ends.
void NoticeConvertText(StatusNotice* notice, const char* text, uint32_t length);
