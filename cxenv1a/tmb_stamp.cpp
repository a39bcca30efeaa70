// The change stamp of a store: SQLite's data version (commits of other
// connections) beside this connection's own change count.
#include "cxenv1a/diag.h"
#include "tmb_private.h"

QmRc TmbDbChangeStamp(TmbDb* db, uint64_t* stamp_r) {
  if (!stamp_r) return QM_NO_MEMORY;
  *stamp_r = 0;
  if (!db || !db->sql) return QM_NO_MEMORY;
  if (QmRc f = cxenv_fail("TmbDbChangeStamp")) return f;
  if (db->trans_type || !sqlite3_get_autocommit(db->sql)) return QM_OK;
  TmbStmt st;
  if (int e = st.prepare(db, "PRAGMA data_version")) return tmb_sql_rc(e);
  int e = st.step();
  if (e != SQLITE_ROW) return tmb_sql_rc(e);
  const auto other = static_cast<uint32_t>(st.col(0));
  // The own count's top bit is always set, so no stamp is 0. Two stamps
  // alike across 2^31 own changes is the one blind spot.
  const auto own = static_cast<uint32_t>(sqlite3_total_changes64(db->sql)) | 0x80000000u;
  *stamp_r = uint64_t(other) << 32 | own;
  return QM_OK;
}
