// Native names <-> the names the file system holds. Paths reach the file
// layer in the native text of the gateway; on disk names are UTF-8. The
// conversion lives here alone, so that every path the OS sees and every name
// a directory walk hands back passes through these two functions. A name
// that does not convert both ways unchanged keeps its bytes (a file made
// under a raw name is still found under it).
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "qmio_private.h"

namespace {

bool plain_ascii(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) >= 0x80) return false;
  return true;
}

// Native text -> UTF-8 through host 16-bit text; false when it does not
// come back as given (double-byte pairs included).
bool native_to_utf8(const std::string& native, std::string* utf8_r) {
  if (native.size() >= 0x7FFF) return false;
  std::vector<uint16_t> w(native.size() + 2);
  uint16_t len = CX_LEN_TO_NUL, room = static_cast<uint16_t>(w.size() * 2);
  if (QmxltNativeToW6(native.c_str(), &len, w.data(), &room) != QM_OK) return false;
  std::string utf8 = CxHostToUtf8(w.data());
  std::vector<uint16_t> back = CxHostFromUtf8(utf8);
  std::vector<char> n(back.size() * 2 + 2);
  uint16_t blen = CX_LEN_TO_NUL, broom = static_cast<uint16_t>(n.size());
  if (QmxltW6ToNative(back.data(), &blen, n.data(), &broom) != QM_OK) return false;
  if (std::string(n.data(), broom) != native) return false;
  *utf8_r = std::move(utf8);
  return true;
}

}  // namespace

QmRc qmio_os_name(const char* native, std::string* os_r) {
  if (plain_ascii(native) || !native_to_utf8(native, os_r)) {
    os_r->assign(native);
    return QM_OK;
  }
  // A walk hands back the raw bytes of a disk name that is no UTF-8 text
  // (or none native text can hold); that name must open the same file.
  struct stat st;
  if (lstat(os_r->c_str(), &st) != 0 && errno == ENOENT && lstat(native, &st) == 0) os_r->assign(native);
  return QM_OK;
}

QmRc qmio_native_name(const char* os, std::string* native_r) {
  native_r->assign(os);
  if (plain_ascii(os)) return QM_OK;
  std::vector<uint16_t> w = CxHostFromUtf8(os);
  std::vector<char> n(w.size() * 2 + 2);
  uint16_t len = CX_LEN_TO_NUL, room = static_cast<uint16_t>(n.size());
  if (w.size() >= 0x3FFF || QmxltW6ToNative(w.data(), &len, n.data(), &room) != QM_OK) return QM_OK;
  std::string native(n.data(), room);
  std::string again;
  if (native_to_utf8(native, &again) && again == os) *native_r = std::move(native);
  return QM_OK;
}
