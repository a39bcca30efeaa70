// Status notices to Internet senders: a Mailer-Daemon message that lists
// the recipients a message could not reach, with the message returned.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "inetconv/charset_multi.h"

struct CxeCtx;
struct LineReader;
struct OutputStream;

// The caller's record of one notice under construction.
struct StatusNotice {
  void* sendFile;
  OutputStream* stream;
  char boundary[70];
  uint32_t returned;
  CharsetState charset;
};

// Starts the notice to address. Not built yet: 0x82FE.
[[nodiscard]] QmRc StatusMessageStart(CxeCtx* ctx, StatusNotice* notice, const char* address, uint32_t bits);
// One recipient line. Not built yet: 0x82FE.
[[nodiscard]] QmRc NoticeAddRecipient(StatusNotice* notice, const char* address, const char* reply);
// The returned message. Not built yet: 0x82FE.
[[nodiscard]] QmRc NoticeAddReturnedMessage(StatusNotice* notice, LineReader* reader);
// Completes and sends the notice. Not built yet: 0x82FE.
[[nodiscard]] QmRc StatusMessageFinish(StatusNotice* notice, const char* message_id, const char* subject);
