// The received-message processing: one received file, read from its start,
// becomes host mail for its recipients; unknown recipients are listed for
// one notice to the sender, others are relayed.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmlist.h"
#include "inetconv/headers.h"

struct CxeCtx;
struct LineReader;
struct StatusNotice;

// 0 delivered; CX_UNDELIVERABLE some recipients got a notice (the thread
// block's notice text says why); CX_MESSAGE_TERMINATED no recipient, or the
// file ended before the body; any other code: the file is a problem file.
[[nodiscard]] QmRc ProcessSmtpFile(CxeCtx* ctx, QmioFile* file);

// The steps the processing reaches in other modules, as one table so tests
// can record them. Each answers 0 or an error.
struct ReceiveEntries {
  QmRc (*processHeaders)(CxeCtx* ctx, PartRecord* record);
  QmRc (*routeMessage)(CxeCtx* ctx, const char* sender, const char* host, LineReader* reader, QmdlList* batch);
  QmRc (*statusMessageStart)(CxeCtx* ctx, StatusNotice* notice, const char* address, uint32_t bits);
  QmRc (*noticeAddRecipient)(StatusNotice* notice, const char* address, const char* reply);
  QmRc (*noticeAddReturnedMessage)(StatusNotice* notice, LineReader* reader);
  QmRc (*statusMessageFinish)(StatusNotice* notice, const char* message_id, const char* subject);
};
// The table in use: the one set, else the modules' own routines.
const ReceiveEntries* receive_entries(CxeCtx* ctx);
// Sets the table (null: the modules' own); answers the one set before.
const ReceiveEntries* receive_set_entries(CxeCtx* ctx, const ReceiveEntries* entries);

// A relayed recipient into the batch (made on first use). With notes the
// relay rules are asked first: a refusal is noted with reason 527 and
// answers 0. 0 or an error.
[[nodiscard]] QmRc RelayRecipient(CxeCtx* ctx, QmdlList** batch, RecipientNote** notes, const char* address,
                                  const char* sender);
// Every deliverable element of the batch is noted with reason 528. 0 or 0x8101.
[[nodiscard]] QmRc RefuseRelays(CxeCtx* ctx, RecipientNote** notes, QmdlList* batch);
