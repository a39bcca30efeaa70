// Mail from the gateway to its administrators, and problem files: the trap,
// the copy under a unique "BAD" name in "cxprob", the deletion when asked.
#include "hostmsg/adminmail.h"

#include "cxenv1a/qmio.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"
#include "services/snmp/snmp.h"
#include "tolvane_strings.h"

namespace {

// The copy of a problem file: a new unique "BAD" file in the problem
// directory, then the bytes copied over it. 0 or the failing step's code.
QmRc copy_to_problem_dir(CxeCtx* ctx, const char* path) {
  CxeState* s = ctx->state;
  if (!s->paths.probDir) {
    (void)CxeLogMsg(ctx, 3, cxe_string(s->strings, STR_NO_DIRECTORY));
    return CXE_OUT_OF_MEMORY;
  }
  char target[CXE_PATH_MAX];
  if (QmRc rc = QmioPathCopy(target, s->paths.probDir)) return rc;
  QmioFile file{};
  if (QmRc rc = QmioPath31CreatePrim(target, "BAD", 12, &file, 0, 0, 0, _QmioCreate)) return rc;
  if (QmRc rc = QmioClose(&file)) return rc;
  if (QmRc rc = QmioCopy(path, 0x21, target, 0x28)) return rc;
  (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_PROBLEM_FILE_KEPT), target);
  return 0;
}

}  // namespace

QmRc CxeSendMailMF(CxeCtx* /*ctx*/, const CxeAddr* /*originator*/, uint16_t /*admin_level*/,
                   const char* /*subject*/, const char* /*text*/, uint32_t /*status_level*/) {
  CXE_PLACEHOLDER("CxeSendMailMF");
}

QmRc CxeProblemFile(CxeCtx* ctx, const char* /*subject*/, const char* /*text*/, const char* path,
                    int delete_flag) {
  CxeState* s = ctx->state;
  if (s->desc.useSnmp) SnmpSendTrap(SNMP_TRAP_PROBLEM_FILE, 0, 0);
  // Until administrators can be mailed, asked-for mail reaches nobody of
  // level 3, so the copy is made in its place.
  const uint16_t level = s->options.badMsgSend ? 3 : 0;
  if (s->options.badMsgMove || level == 3) {
    if (QmRc rc = copy_to_problem_dir(ctx, path)) return rc;
  }
  if (delete_flag) return QmioDelete(path);
  return 0;
}
