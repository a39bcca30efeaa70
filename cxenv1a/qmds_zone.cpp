// Time zones named in the directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmds.h"
#include "qmds_private.h"

namespace {

constexpr size_t DS_ZONE_NAME_MAX = 63;
constexpr const char* DS_ZONEINFO = "/usr/share/zoneinfo/";

// The handle's block until the date family's zones take over: a fixed
// offset, or the IANA name whose TZif data the date calls read.
struct DsZone {
  char tag[4];         // "CXTZ"
  int32_t offset_s;    // fixed zones: seconds east of GMT
  uint8_t fixed;
  char name[DS_ZONE_NAME_MAX + 1];
};

bool ds_zone_name_ok(std::string_view n) {
  if (n.empty() || n.size() > DS_ZONE_NAME_MAX || n.front() == '/' || n.back() == '/') return false;
  if (n.find("..") != std::string_view::npos || n.find("//") != std::string_view::npos) return false;
  for (char c : n) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

bool ds_tzif(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4] = {};
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read(fd, magic, 4) == 4 &&
            std::memcmp(magic, "TZif", 4) == 0;
  close(fd);
  return ok;
}

}  // namespace

QmRc ds_zone_handle(std::string_view name, QmHandle* zone_r) {
  DsZone z{};
  std::memcpy(z.tag, "CXTZ", 4);
  if (name.size() == 5 && (name[0] == '+' || name[0] == '-')) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      if (name[k + 1] < '0' || name[k + 1] > '9') return QM_DS_BAD_TZ;
      v[k] = name[k + 1] - '0';
    }
    int hh = v[0] * 10 + v[1], mm = v[2] * 10 + v[3];
    if (hh > 14 || mm > 59) return QM_DS_BAD_TZ;
    z.fixed = 1;
    z.offset_s = (name[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
  } else if (!ds_zone_name_ok(name) || !ds_tzif(DS_ZONEINFO + std::string(name))) {
    return QM_DS_BAD_TZ;
  }
  std::memcpy(z.name, name.data(), name.size());
  void* block = nullptr;
  if (_QmmemCallocLocked(sizeof z, zone_r, &block) != QM_OK) return QM_NO_MEMORY;
  std::memcpy(block, &z, sizeof z);
  return QM_OK;
}

QmRc QmdsTZToQMDate(const QmfField* record, QmHandle* zone_r) {
  if (QmRc rc = cxenv_fail("QmdsTZToQMDate")) return rc;
  if (!zone_r) return QM_NO_MEMORY;
  *zone_r = nullptr;
  const QmfField* f = record ? QmfLocateField(QMDS_F_ZONE, record) : nullptr;
  DsValue v;
  if (!f || !ds_read_field(*f, &v) || v.kind == DsValue::NUM) return QM_DS_BAD_TZ;
  QmRc rc = ds_zone_handle(v.text, zone_r);
  cxenv_trace("QmdsTZToQMDate", rc, "%s", v.text.c_str());
  return rc;
}
