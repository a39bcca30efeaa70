// Time zones named in the directory.
#include <string>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmds.h"
#include "qmds_private.h"

namespace {

// "+HHMM"/"-HHMM" as seconds east of GMT; false when it is not that form.
bool ds_fixed_offset(std::string_view name, int32_t* offset_r) {
  if (name.size() != 5 || (name[0] != '+' && name[0] != '-')) return false;
  int v[4];
  for (int k = 0; k < 4; ++k) {
    if (name[k + 1] < '0' || name[k + 1] > '9') return false;
    v[k] = name[k + 1] - '0';
  }
  int hh = v[0] * 10 + v[1], mm = v[2] * 10 + v[3];
  if (hh > 14 || mm > 59) return false;
  *offset_r = (name[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
  return true;
}

}  // namespace

// The date family's own zones, so the handle serves every Qmdate call.
QmRc ds_zone_handle(std::string_view name, QmHandle* zone_r) {
  if (name.size() == 5 && (name[0] == '+' || name[0] == '-')) {
    int32_t offset = 0;
    if (!ds_fixed_offset(name, &offset)) return QM_DS_BAD_TZ;
    return QmdateCreateTZ(0, 0, 0, 0, 0, 0, 0, offset, 0, zone_r);
  }
  if (name.empty() || name.size() > QMDATE_ZONE_NAME_MAX) return QM_DS_BAD_TZ;
  QmRc rc = QmdateZoneByName(std::string(name).c_str(), zone_r);
  return rc == QM_NO_MEMORY ? rc : (rc ? QmRc(QM_DS_BAD_TZ) : QmRc(QM_OK));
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
