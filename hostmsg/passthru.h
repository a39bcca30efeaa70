// Pass-through messages between two gateways: grouping the recipients of the
// current outbound message by the gateway link that reaches them, writing a
// group into a pass-through file (a transport message file), answering or
// deferring the group, and queuing a received file into the host as a new
// host message. Only a configured peer gateway may put messages in this way.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeCorrHandle;

// Group kinds.
enum : uint8_t {
  PASS_GROUP_QUOTED = 1,  // one recipient with a quoted foreign address
  PASS_GROUP_LINK = 2,    // the recipients bound for one linked domain
};

// The local part the Internet side mails pass-through files to.
inline constexpr const char* CXE_PASS_LOCAL_PART = "PASSTHRU5";
// Bytes of the directory buffer of CxePutPassMsg, terminator included.
inline constexpr unsigned CXE_PASS_DIR_MAX = 240;

// The walk over the current message's recipients; owned by the caller.
struct CxePassIter {
  CxeCtx* owner;
  uint8_t group_flags;     // destination kind of the group's first member; 0 none
  uint16_t* link_return;   // host 16-bit, owned; only when not the gateway's domain
  uint8_t group_kind;      // PASS_GROUP_*
  uint16_t* foreign_name;  // host 16-bit, owned: the link's foreign id or the quoted address
};

void pass_iter_init(CxePassIter* it);
void pass_iter_free(CxePassIter* it);

// Forms the next group (recipients go to state 1). 0 with a group;
// CXE_NO_MORE; CXE_ARGUMENT_ERROR without ctx, iterator or envelope; a
// failure as its code. Statuses of the group written before are returned.
[[nodiscard]] QmRc CxeGetFirstPass(CxeCtx* ctx, CxePassIter* it);
// As CxeGetFirstPass keeping the group's kind; CXE_NO_MORE after a quoted group.
[[nodiscard]] QmRc CxeGetNextPass(CxePassIter* it);
// Writes the current group into a pass-through file at `path`, or as a new
// file in the directory held by `dir` (CXE_PASS_DIR_MAX bytes; on return the
// created file's path). `return_path` (host 16-bit) rewrites the origin of a
// quoted group. With handle and id the foreign message id is correlated.
// 0, CXE_ARGUMENT_ERROR, CXE_FILE_ERROR, CXE_OUT_OF_MEMORY or the
// correlation's code; on failure no file is left and the group stays in 1.
[[nodiscard]] QmRc CxePutPassMsg(CxePassIter* it, const char* path, char* dir, const uint16_t* return_path,
                                 CxeCorrHandle* handle, const char* fgn_id, uint32_t fgn_id_len);
// Returns `status_bits` for the group (with include_sent also states 5 and
// 8) and finishes those recipients. 0 or the first failing status's code.
[[nodiscard]] QmRc CxeRetPassStatus(CxeCtx* ctx, int include_sent, uint32_t status_bits);
// Defers every recipient in state 1, 5 or 8.
[[nodiscard]] QmRc CxeDeferPass(CxeCtx* ctx);
// Queues a received pass-through file as a new host message. 0;
// CXE_NOT_PASSTHRU when it is no transport message or its origin names no
// configured peer (then it became a problem file); CXE_FILE_ERROR or a
// failure as its code.
[[nodiscard]] QmRc CxeQPassMsg(CxeCtx* ctx, const char* path, const uint16_t* return_path);
// Queues a transport file with the origin folded into the routing path.
[[nodiscard]] QmRc CxeQRmtMsg(CxeCtx* ctx, const char* path, const uint16_t* return_path);

// The configured peer named by `name` (host 16-bit): a domain reached through
// a gateway link of this gateway's post office, by its domain name or by the
// link's foreign id. 0 with *domain_r (new block, caller frees, may be null
// when not wanted); CXE_NOT_FOUND; a directory failure as its code.
[[nodiscard]] QmRc pass_find_peer(CxeCtx* ctx, const uint16_t* name, uint16_t** domain_r);
