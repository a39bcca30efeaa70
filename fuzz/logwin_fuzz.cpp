// A log window's ring file as a crash or another program left it: opened
// (marker search, rewrite in time order), written to, browsed and searched
// both ways. The first two bytes pick the size limit and the search start.
#include <fcntl.h>

#include <cstdint>
#include <initializer_list>

#include "engine/console.h"
#include "engine/logwin.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool attached = [] {
    CxClockSetManual(1767607200);
    cxe_con_attach(::open("/dev/null", O_WRONLY | O_CLOEXEC), -1, 0);
    return true;
  }();
  (void)attached;
  if (size < 2) return 0;
  static const uint32_t limits[] = {UINT32_MAX, 1024, 2048, 4096, 300, 0};
  const uint32_t limit = limits[data[0] % 6];
  const int32_t search = static_cast<int32_t>(data[1]) * 37;
  std::string path = fuzz::put("1220log.001", std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
  CxeLogWindow w{};
  if (CxeLogWinOpen(&w, 1, 13, 80, 22, path.c_str(), limit, 0, CXE_LOGWIN_STAMPS | CXE_LOGWIN_WRAP, search) != 0)
    return 0;
  (void)CxeLogWinLine(&w, "a new line after the damage", 4, 0, 0, 0);
  (void)CxeLogWinFlush(&w);
  CxeLogWinBrowse(&w, CXE_BROWSE_TOGGLE);
  for (int op : {CXE_BROWSE_TOP, CXE_BROWSE_PAGE_DOWN, CXE_BROWSE_LINE_DOWN, CXE_BROWSE_END, CXE_BROWSE_PAGE_UP,
                 CXE_BROWSE_LINE_UP})
    CxeLogWinBrowse(&w, op);
  (void)CxeLogWinSearch(&w, 1, "line");
  (void)CxeLogWinSearch(&w, 0, "-=-");
  (void)CxeLogWinSearch(&w, 1, "n?w");
  (void)CxeLogWinSearch(&w, 0, "damage");
  CxeLogWinClose(&w);
  return 0;
}
