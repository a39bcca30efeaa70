// Status messages and recipient statuses: statuses of outbound users and of
// whole messages returned to the host sender, the deferred recipients of a
// message, the masks of the status levels; reading a host status about
// correlated inbound mail, and finding the host message behind an Internet
// message whose delivery failed.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"

struct CxeCtx;

// The status bits a status level lets through: a level applies its own mask
// and every mask after it; level 4 and above keep every bit.
uint32_t cxe_status_level_filter(uint16_t level, uint32_t bits);

// Returns a host status for one outbound user (with its user id when the
// message names it).
[[nodiscard]] QmRc CxeRetUserStatus(CxeCtx* ctx, uint16_t destination, uint16_t user, uint32_t status_bits,
                                    const char* text, uint32_t extra);
// Returns a host status for one envelope recipient (by its index).
[[nodiscard]] QmRc CxeRetHostStatus(CxeCtx* ctx, uint16_t recipient_index, uint32_t status_bits, const char* text);
// Returns the status to every open, deferred and marked recipient of the
// current message (nothing for statuses and administration messages); the
// first failure ends the walk.
[[nodiscard]] QmRc CxeRetMsgStatus(CxeCtx* ctx, uint32_t status_bits, const char* text);
// The same for every recipient whatever its state.
[[nodiscard]] QmRc CxeRetAllStatus(CxeCtx* ctx, uint32_t status_bits, const char* text);
// Moves the deferred recipients of the current message (state 3, and state 6
// with a user deferred) into one copy of the message, written into the
// held-queue directory and then queued for the message's defer seconds: 0
// when nothing was deferred or the copy is queued. On a failure once a
// recipient was deferred, the open, deferred and marked recipients get
// status 0x800000 and no copy stays. Nothing for status and administration
// messages. The recipients keep their states.
[[nodiscard]] QmRc CxeCheckQmMsg(CxeCtx* ctx);
struct CxeRecipElem;
struct CxeHoldEntry;
struct MtMessage;
// Settles the users of a marked destination: a deferred user (2048) gets 0
// (taken again from the copy), every other user 4. CXE_DEFERRED when one was
// deferred, else 0; CXE_ARGUMENT_ERROR without the destination or its user
// list, CXE_OUT_OF_MEMORY without the message record, CXE_API_ERROR when a
// packet cannot be rewritten, or a decoding failure.
[[nodiscard]] QmRc check_user_list(CxeCtx* ctx, const CxeRecipElem* elem);
// Adds the element's recipient record to the copy, making the copy (body,
// attributes, origin, destination) and its entry on the first call (*copy
// null). CXE_FILE_ERROR, CXE_OUT_OF_MEMORY or an encoding failure.
[[nodiscard]] QmRc add_defer_recip(CxeCtx* ctx, const CxeRecipElem* elem, MtMessage** copy, CxeHoldEntry* entry);

struct CxeMsgIdentity;
struct GedPool;
struct GedNode;
struct TmbRops;

// Status bits the gateway raises.
enum : uint32_t {
  CXE_STAT_CLOSE_NOTICE = 0x8,
  CXE_STAT_REQUEST_DONE = 0x80,
  CXE_STAT_PASSED_ON = 0x402000,
  CXE_STAT_PASSED_THROUGH = 0x400000,
  CXE_STAT_CANNOT_SERVE = 0x800000,
  CXE_STAT_FAILED = 0x8000000,
};

// A status message from the host about mail that came in from the Internet,
// with the Internet message it concerns (made by CxeStatGetBeg, freed by
// CxeStatGetEnd).
struct CxeStatReader {
  uint32_t valid;  // 1 once the correlated foreign-id record was found
  uint32_t wantedBits;
  uint32_t statusBits;
  uint32_t statusTime;  // seconds GMT
  uint16_t destNumber;
  uint16_t userNumber;  // 0: the status is about the whole destination
  uint16_t* userId;     // owned copy of field 128, or null
  uint32_t corrRecord;
  GedPool* pool;  // the recipient walk in the correlation store
  TmbRops* rops;
  GedNode* node;
  uint32_t walkOpen;
};

// The statuses for the recipients of an earlier outbound message.
struct CxeStatWriter {
  CxeMsgIdentity* identity;  // owned
};

// Does nothing else: 0.
[[nodiscard]] QmRc CxeStatusInit(CxeCtx* ctx);

// ---- reading a status message about correlated inbound mail. With
// correlation unavailable the reader stays null and the calls answer as for
// "nothing there".
// *holder := a reader, or null: CXE_NOT_STATUS for a message of another
// class, CXE_NOT_FOUND when it is not correlated, CXE_OUT_OF_MEMORY, or the
// lookup's failure (0 with a null holder when correlation is unavailable).
[[nodiscard]] QmRc CxeStatGetBeg(CxeCtx* ctx, CxeStatReader** holder);
// Frees the reader and its walk, *holder := null: 0.
[[nodiscard]] QmRc CxeStatGetEnd(CxeCtx* ctx, CxeStatReader** holder);
// Deletes the correlated foreign-id record with its recipients.
[[nodiscard]] QmRc CxeStatGetDel(CxeCtx* ctx, CxeStatReader* reader);
// The foreign id and the two texts stored with it (new blocks the caller
// frees; a null text variable skips its pair).
[[nodiscard]] QmRc CxeStatGetForeignInfo(CxeCtx* ctx, CxeStatReader* reader, unsigned char** text1, uint16_t* len1,
                                         unsigned char** text2, uint16_t* len2, unsigned char** text3,
                                         uint16_t* len3);
// *type := the whole status word when it shares a bit with the wanted bits
// that the status level passes: 0, else CXE_NO_MORE; CXE_ARGUMENT_ERROR for
// a reader that is not valid. A status carries one word: Next is always
// CXE_NO_MORE.
[[nodiscard]] QmRc CxeStatGetFirstType(CxeCtx* ctx, CxeStatReader* reader, uint32_t wanted, uint32_t* type);
[[nodiscard]] QmRc CxeStatGetNextType(CxeCtx* ctx, CxeStatReader* reader, uint32_t* type);
// The first / next Internet recipient the status concerns: its time and
// address (a new block the caller frees); CXE_NO_MORE at the end;
// CXE_ARGUMENT_ERROR for a reader that is not valid (Next: or without an
// open walk).
[[nodiscard]] QmRc CxeStatGetFirstForeignAddr(CxeCtx* ctx, CxeStatReader* reader, uint32_t* time,
                                              unsigned char** address, uint16_t* length);
[[nodiscard]] QmRc CxeStatGetNextForeignAddr(CxeCtx* ctx, CxeStatReader* reader, uint32_t* time,
                                             unsigned char** address, uint16_t* length);

// ---- statuses for a failed Internet delivery of an earlier outbound message
// *holder := a writer holding the message's identity, or null: CXE_NOT_FOUND
// when no record holds the id (0 with a null holder when correlation is
// unavailable).
[[nodiscard]] QmRc CxeStatCreateQmoBeg(CxeCtx* ctx, const void* foreign_id, uint16_t length,
                                       CxeStatWriter** holder);
// A status for every correlated recipient whose stored address matches
// (compare answers 1 for a match; null compares the bytes).
using CxeStatAddrCompare = int (*)(const void* stored, uint16_t stored_len, const void* failed,
                                   uint16_t failed_len);
[[nodiscard]] QmRc CxeStatCreateQmoAddAddr(CxeCtx* ctx, CxeStatWriter* writer, const void* address,
                                           uint16_t length, uint32_t status_bits, uint32_t time, const char* text,
                                           CxeStatAddrCompare compare);
// Frees the identity and the writer, *holder := null: 0.
[[nodiscard]] QmRc CxeStatCreateQmoEnd(CxeCtx* ctx, CxeStatWriter** holder);
// Deletes the foreign-id record the writer's identity was found through.
[[nodiscard]] QmRc CxeStatCreateQmoDel(CxeCtx* ctx, CxeStatWriter* writer);

// ---- creating status messages
// A status about the current message for a recipient (destination, user
// number and id), if its status-request flags (field 115) let any of the
// bits through: 0 also when none is left; CXE_ARGUMENT_ERROR without the
// message or envelope record, field 111 or envelope field 107. The user id,
// when given, is taken over by the status (*user_id := null).
[[nodiscard]] QmRc CxeStatReturn(CxeCtx* ctx, uint16_t dest, uint16_t user, uint16_t** user_id, uint32_t bits,
                                 const char* text, uint32_t extra);
// Writes and sends one status message about the identity's host message to
// its sender: 0; CXE_NO_MORE when the identity has no domain (nothing is
// sent); CXE_OUT_OF_MEMORY; the first failing host call's code.
[[nodiscard]] QmRc GenerateStatus(CxeCtx* ctx, const CxeMsgIdentity* identity, uint16_t dest, uint16_t user,
                                  uint16_t** user_id, uint32_t bits, const char* text, uint32_t time,
                                  uint32_t extra);
// Appends the element list with its closing empty element as one field of
// type 7: 0, CXE_OUT_OF_MEMORY or the add's code.
[[nodiscard]] QmRc add_list_field(QmfField** record, uint16_t id, const uint16_t* list);
