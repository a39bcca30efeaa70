// Relay of received messages: recipients on other hosts get the message
// re-sent to the Internet in send files.
#pragma once
#include "cxenv1a/codes.h"
#include "cxenv1a/qmlist.h"

struct CxeCtx;
struct LineReader;

// Send files for the batch's deliverable recipients (a recipient list of
// the outbound side: one file per first hop, at most 100 recipients each), to
// `host` when given, else to each group's first hop after the route table;
// each holds the received text unchanged after "MAIL FROM:<sender>", and is
// complete and on disk before it is announced. 0; CX_UNDELIVERABLE when a
// group's host is longer than 63 characters (that group gets no file, the
// others do); or the first failure, which ends the walk (the file being
// written is discarded, earlier ones stay queued).
[[nodiscard]] QmRc RouteMessage(CxeCtx* ctx, const char* sender, const char* host, LineReader* reader,
                                QmdlList* batch);
