// Placeholder bodies until the engine's accounting of destinations is built:
// one line per user name needs CxeAddAcctDestFromParms.
#include "engine/placeholder.h"
#include "services/mailbox/mailbox.h"

QmRc SessionAcctBegin(CxeCtx*, const void*, const char*, QmHandle* record_r) {
  *record_r = nullptr;
  CXE_PLACEHOLDER("SessionAcctBegin");
}

QmRc SessionAcctEnd(CxeCtx*, QmHandle* record_io) {
  if (record_io) *record_io = nullptr;
  CXE_PLACEHOLDER("SessionAcctEnd");
}
