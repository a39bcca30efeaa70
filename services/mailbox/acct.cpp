// The accounting line of each user name a mailbox server accepted: the
// record is started at the name and written when the next name comes or the
// connection ends, whether or not the login succeeded.
#include <cstdint>
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmmem.h"
#include "hostmsg/accounting.h"
#include "hostmsg/addr.h"
#include "services/mailbox/mailbox.h"

namespace {

// A host 16-bit name as native text, cut to the room.
void native_name(const uint16_t* name, char* out, size_t room) {
  out[0] = '\0';
  if (!name) return;
  QmHandle native = nullptr;
  if (QmxltW6ToNative_Hdl(name, &native) != 0 || !native) return;
  std::strncpy(out, static_cast<const char*>(native), room - 1);
  out[room - 1] = '\0';
  _QmmemFree(&native);
}

}  // namespace

QmRc SessionAcctBegin(CxeCtx*, const void* address, const char* summary, QmHandle* record_r) {
  *record_r = nullptr;
  auto* r = static_cast<SessionAcctRecord*>(_QmmmAllocLocked(sizeof(SessionAcctRecord)));
  if (!r) return QM_NO_MEMORY;
  const auto* a = static_cast<const CxeAddr*>(address);
  native_name(a ? a->domain : nullptr, r->domain, SESSION_ACCT_NAME_ROOM);
  native_name(a ? a->postOffice : nullptr, r->postOffice, SESSION_ACCT_NAME_ROOM);
  native_name(a ? a->userId : nullptr, r->user, SESSION_ACCT_NAME_ROOM);
  r->loginTime = QmdateGetGMT(nullptr);
  r->count = 1;
  std::strncpy(r->summary, summary ? summary : "", sizeof r->summary - 1);
  r->direction = 'O';
  *record_r = r;
  return 0;
}

void SessionAcctAddMessage(QmHandle record, uint32_t size) {
  auto* r = static_cast<SessionAcctRecord*>(record);
  if (!r) return;
  if (r->messages < UINT16_MAX) ++r->messages;
  r->bytes += size;
}

QmRc SessionAcctEnd(CxeCtx* ctx, QmHandle* record_io) {
  if (!record_io || !*record_io) return 0;
  auto* r = static_cast<SessionAcctRecord*>(*record_io);
  const uint32_t now = QmdateGetGMT(nullptr);
  const uint32_t seconds = now > r->loginTime ? now - r->loginTime : 0;
  const QmRc rc = CxeAddAcctDestFromParms(ctx, r->domain, r->postOffice, r->user, "", r->loginTime, "", 0, 0, "",
                                          r->summary, "", r->count, r->messages, static_cast<int32_t>(r->bytes),
                                          static_cast<int32_t>(seconds), "", "", r->direction);
  _QmmmFree(r);
  *record_io = nullptr;
  return rc;
}
