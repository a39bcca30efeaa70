// Native names <-> the names the file system holds. Paths reach the file
// layer in the native text of the gateway; on disk names are UTF-8. The
// conversion lives here alone, so that every path the OS sees and every name
// a directory walk hands back passes through these two functions. Until the
// host-text tables exist they keep the bytes as they are.
#include "qmio_private.h"

QmRc qmio_os_name(const char* native, std::string* os_r) {
  os_r->assign(native);
  return QM_OK;
}

QmRc qmio_native_name(const char* os, std::string* native_r) {
  native_r->assign(os);
  return QM_OK;
}
