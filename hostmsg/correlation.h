// The correlation database "cxcorr.db": for every host message that crosses
// the gateway, which host message it was, the Internet message ids its
// copies travelled under and the recipients of each copy, so that an
// Internet report can be turned back into a host status and a host status
// into an Internet notice. One record-database store shared by every thread
// (each with its own handle) and by peer processes; one store transaction
// per message.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct GedPool;
struct GedNode;
struct TmbRops;
struct TmbTrans;

// The container of every correlation record, and the record kinds.
constexpr uint16_t CXE_CORR_CONTAINER = 32001;
enum : uint16_t {
  CXE_CORR_REC_MESSAGE = 1,
  CXE_CORR_REC_FOREIGN = 2,
  CXE_CORR_REC_RECIPIENT = 3,
};

// Field tags of the records.
enum : uint16_t {
  CXE_CORR_F_MSGPTR = 1,  // foreign-id record: the message record
  CXE_CORR_F_FGNPTR = 2,  // recipient record: the foreign-id record
  CXE_CORR_F_DOMAIN = 4,
  CXE_CORR_F_PO = 5,
  CXE_CORR_F_USER = 6,
  CXE_CORR_F_ROUTE = 7,
  CXE_CORR_F_MSGID = 8,
  CXE_CORR_F_106 = 9,
  CXE_CORR_F_109 = 10,
  CXE_CORR_F_STATUS_REQ = 11,
  CXE_CORR_F_CREATED = 12,
  CXE_CORR_F_FGNID = 13,
  CXE_CORR_F_TEXT3 = 14,
  CXE_CORR_F_ADDRESS = 15,
  CXE_CORR_F_DEST = 16,
  CXE_CORR_F_USERNO = 17,
  CXE_CORR_F_TEXT2 = 18,
  CXE_CORR_F_DIRECTION = 19,
  CXE_CORR_F_USERID = 20,
  CXE_CORR_F_RULE_FLAGS = 32769,
};

// Indexes the dictionary defines.
enum : uint16_t {
  CXE_CORR_IX_MESSAGE = 30,      // 10, 9, 8, 19 (unique)
  CXE_CORR_IX_FGNID = 31,        // 13, 19
  CXE_CORR_IX_FGN_OF_MSG = 32,   // 1
  CXE_CORR_IX_RCPT_OF_FGN = 33,  // 2
};

// Directions as stored (field 19), without terminators.
inline constexpr char CXE_CORR_OUT[] = "OUT";
inline constexpr char CXE_CORR_IN[] = "IN";

// One message being correlated: made by the Beg calls, freed by the End
// calls. Its records are gathered in memory and written by End's commit in
// one short store transaction, so converting threads do not hold the store
// for the length of a conversion.
struct CorrPending;
struct CxeCorrHandle {
  CorrPending* pending;  // the gathered records (the module's own)
};

// The walk over the foreign ids of the current outbound message.
struct CxeCorrFgnWalk {
  uint32_t reading;  // 1 while pool and request hold a read
  GedPool* pool;
  TmbRops* rops;
  uint32_t msgRecord;
  uint16_t occurrence;  // of the reference list being read (1-based)
  uint16_t index;       // in the current number array
  uint32_t* numbers;    // current array, ended by 0 (in the request's answers)
};

// The identity of a host message that a status is about: this header, then
// the text area. Offsets count bytes from the start of the text area;
// CXE_IDENTITY_NONE marks an absent text.
struct CxeMsgIdentity {
  uint16_t domainOffset;      // host 16-bit text
  uint16_t postOfficeOffset;  // host 16-bit text
  uint16_t userIdOffset;      // host 16-bit text
  uint16_t routeOffset;       // host 16-bit element list with its closing empty element
  uint16_t msgIdOffset;       // native text
  uint16_t number106;
  uint16_t number109;
  uint8_t ruleFlags;
  uint32_t ruleFlagsPresent;
  uint8_t statusRequest;
  uint32_t corrRecord;  // the foreign-id record the identity was found through
};
constexpr uint16_t CXE_IDENTITY_NONE = 0xFFFF;
// The text area behind the header, and a text in it (null when absent).
inline unsigned char* cxe_identity_area(CxeMsgIdentity* id) { return reinterpret_cast<unsigned char*>(id + 1); }
inline const void* cxe_identity_text(const CxeMsgIdentity* id, uint16_t offset) {
  if (offset == CXE_IDENTITY_NONE) return nullptr;
  return reinterpret_cast<const unsigned char*>(id + 1) + offset;
}

// Seconds a busy store is waited for by a transaction begin, and by the
// rebuild; the longest pause between tries (ms) and the time between
// "waiting" lines (s).
constexpr int64_t CXE_CORR_BUSY_WAIT_S = 120;
constexpr int64_t CXE_CORR_REBUILD_WAIT_S = 60;
constexpr int64_t CXE_CORR_RETRY_PAUSE_MS = 100;
constexpr int64_t CXE_CORR_WAIT_LOG_S = 10;

// Every operation but Quit and the two deletes answers its neutral result at
// once when correlationOn is 0, the store cannot be opened or the context has
// no store handle: 0, or CXE_NO_MORE for the walks, CXE_NOT_FOUND for the
// queries.

// ---- lifecycle
// Opens the context's store on first use, creating it from "cxcorr.dc" when
// there is none; a damaged store is rebuilt first, a busy one waited for.
// 0 (also when off or open already) or CXE_DB_OPEN_ERROR.
[[nodiscard]] QmRc CxeCorrInit(CxeCtx* ctx);
// Closes the context's store and clears corrDb: 0 or the close result.
[[nodiscard]] QmRc CxeCorrQuit(CxeCtx* ctx);
// Checks the store and rebuilds it when damaged ("cxcorr.sav" keeps the old
// one): 0 when sound, repaired, busy or unavailable; else the failure, which
// ends the run.
[[nodiscard]] QmRc CxeCorrDbCheck(CxeCtx* ctx);
// Deletes message records older than correlationDays with what points to
// them, one batch per transaction: 0, also when the store stays busy.
[[nodiscard]] QmRc CxeCorrCleanup(CxeCtx* ctx);

// ---- outbound: Beg, recipients and foreign ids of each copy (its
// recipients first), End. A null holder makes every later call a no-op.
// *holder := a new handle, or null (result 0) when off, for classes 7 and 10
// and for field 42000 other than 3.
[[nodiscard]] QmRc CxeCorrOutBeg(CxeCtx* ctx, CxeCorrHandle** holder);
// One recipient of the coming foreign id; its host user id is stored when
// the directory knows it.
[[nodiscard]] QmRc CxeCorrOutAddRecip(CxeCtx* ctx, CxeCorrHandle* handle, uint16_t dest, uint16_t user,
                                      const void* address, uint16_t length);
// Every recipient of the current pass-through group, with the one address.
[[nodiscard]] QmRc CxeCorrOutAddPassAddr(CxeCtx* ctx, CxeCorrHandle* handle, const void* address, uint16_t length);
// The foreign id of the copy whose recipients were added since the last one.
[[nodiscard]] QmRc CxeCorrOutAddFgnMsgId(CxeCtx* ctx, CxeCorrHandle* handle, const void* id, uint16_t length);
// Commits (commit != 0: writes every gathered record in one store
// transaction, waiting for a busy store) or drops them, frees the handle,
// *holder := null: the store's result (0 for a null holder or a drop).
[[nodiscard]] QmRc CxeCorrOutEnd(CxeCtx* ctx, CxeCorrHandle** holder, int commit);

// ---- inbound: as outbound; a message correlated already fails with 0xC03E.
[[nodiscard]] QmRc CxeCorrInBeg(CxeCtx* ctx, CxeCorrHandle** holder);
[[nodiscard]] QmRc CxeCorrInAddRecip(CxeCtx* ctx, CxeCorrHandle* handle, uint16_t dest, uint16_t user,
                                     const void* address, uint16_t length);
[[nodiscard]] QmRc CxeCorrInAddFgnMsgId(CxeCtx* ctx, CxeCorrHandle* handle, const void* id, uint16_t length,
                                        const void* text2, uint16_t length2, const void* text3, uint16_t length3);
[[nodiscard]] QmRc CxeCorrInEnd(CxeCtx* ctx, CxeCorrHandle** holder, int commit);

// ---- queries and deletes
// The first foreign-id record of the current message's record in that
// direction ("OUT"/"IN"): 0, CXE_NOT_FOUND, or a read failure.
[[nodiscard]] QmRc CxeCorrFgnDrnFromQmMsg(CxeCtx* ctx, const char* direction, uint32_t* recno_r);
// The current message's record in that direction; *reserved_r (optional)
// the number the store would give next. CXE_ARGUMENT_ERROR without recno_r.
[[nodiscard]] QmRc CxeCorrQmoDrnFromQmMsg(CxeCtx* ctx, const char* direction, uint32_t* recno_r,
                                          uint32_t* reserved_r);
// The number the store would give the next record (inside the caller's
// transaction when one is open).
[[nodiscard]] QmRc CxeCorrGetHighDrn(CxeCtx* ctx, uint32_t* number_r);
// Fields 13, 18 and 14 of a foreign-id record, each a new block of exactly
// its bytes (caller frees; null and 0 when absent); a null text variable
// skips its pair.
[[nodiscard]] QmRc CxeCorrInfoFromInfo(CxeCtx* ctx, uint32_t recno, unsigned char** text1, uint16_t* len1,
                                       unsigned char** text2, uint16_t* len2, unsigned char** text3,
                                       uint16_t* len3);
// The identity of the host message behind a foreign id (a new block the
// caller frees): 0, CXE_NOT_FOUND, CXE_CORRELATION_DATA_NOT_FOUND, or a
// failure.
[[nodiscard]] QmRc CxeCorrQmoFromFgId(CxeCtx* ctx, const char* direction, const void* id, uint16_t length,
                                      CxeMsgIdentity** identity_r);
// The recipients of a foreign-id record, ten a read: the caller's pool and
// request are prepared here and released by the caller after the walk (here
// on a failure). The host user id (optional) and the address are new blocks
// the caller frees. CXE_NO_MORE at the end; CXE_ARGUMENT_ERROR without the
// request, address or length variable.
[[nodiscard]] QmRc CxeCorrGetFirstAddr(CxeCtx* ctx, uint32_t recno, GedPool** pool, TmbRops** rops,
                                       GedNode** current, uint16_t* dest, uint16_t* user, uint16_t** user_id,
                                       unsigned char** address, uint16_t* length);
[[nodiscard]] QmRc CxeCorrGetNextAddr(CxeCtx* ctx, TmbRops** rops, GedNode** current, uint16_t* dest,
                                      uint16_t* user, uint16_t** user_id, unsigned char** address,
                                      uint16_t* length);
// Deletes a foreign-id record with its recipients, in a transaction of its
// own unless one is open on the handle.
[[nodiscard]] QmRc CxeCorrDelForeignMsgRec(CxeCtx* ctx, uint32_t recno);
// Deletes a message record with every foreign-id record of it, inside the
// caller's transaction.
[[nodiscard]] QmRc CxeCorrDelQmoMore(CxeCtx* ctx, uint32_t recno);

// ---- the foreign ids of the current outbound message
// *walk := a new walk (freed by CxeCorrGetFgnEnd) or null on failure:
// CXE_NOT_FOUND when the message has no record.
[[nodiscard]] QmRc CxeCorrGetFgnFromQmBeg(CxeCtx* ctx, CxeCorrFgnWalk** walk);
// The first / next foreign id (a new block the caller frees): CXE_NO_MORE at
// the end.
[[nodiscard]] QmRc CxeCorrGetFgnFirstMsgId(CxeCtx* ctx, CxeCorrFgnWalk* walk, unsigned char** text,
                                           uint16_t* length);
[[nodiscard]] QmRc CxeCorrGetFgnNextMsgId(CxeCtx* ctx, CxeCorrFgnWalk* walk, unsigned char** text,
                                          uint16_t* length);
// Deletes the foreign-id record at the walk's position.
[[nodiscard]] QmRc CxeCorrGetFgnDel(CxeCtx* ctx, CxeCorrFgnWalk* walk);
[[nodiscard]] QmRc CxeCorrGetFgnEnd(CxeCtx* ctx, CxeCorrFgnWalk** walk);
