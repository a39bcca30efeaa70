// The state of one ProcessSmtpFile call, shared by its envelope loop and its
// completion.
#pragma once
#include <cstdint>

#include "hostmsg/addr.h"
#include "hostmsg/correlation.h"
#include "inetconv/headers.h"
#include "inetconv/notice.h"
#include "inetconv/received.h"
#include "inetconv/textstream.h"

struct ReceivedCall {
  CxeCtx* ctx;
  PartRecord rec;
  LineReader reader;
  CxeAddr collector;
  bool readerMade;
  int envelopeState;  // 0 MAIL line, 1 RCPT lines, 2 headers and body, 3 done
  bool ordinary;      // a recipient other than the pass-through one
  QmRc correlation;   // the result of opening the correlation transaction
  QmdlList* relays;
  RecipientNote* notes;
  StatusNotice notice;
  bool noticeStarted;

  ReceivedCall(CxeCtx* c, QmioFile* file);
  ~ReceivedCall();
  ReceivedCall(const ReceivedCall&) = delete;
  ReceivedCall& operator=(const ReceivedCall&) = delete;
};

// The envelope and line loop: the MAIL and RCPT lines, then the header and
// body steps. Its first error, else 0 (state 3 reached) or
// CX_MESSAGE_TERMINATED.
[[nodiscard]] QmRc received_envelope(ReceivedCall* call);
// The completion steps after the loop's result: send, relays, notice,
// correlation. The call's result.
[[nodiscard]] QmRc received_complete(ReceivedCall* call, QmRc loop);
