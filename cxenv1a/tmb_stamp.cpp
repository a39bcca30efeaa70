// The change stamp of a store: a count of the changes to the write-ahead
// log's index header this handle has seen (read from the shared memory, no
// read transaction; or SQLite's data version while nothing is mapped yet),
// beside this connection's own change count.
#include <cstring>

#include "cxenv1a/diag.h"
#include "tmb_private.h"

QmRc TmbDbChangeStamp(TmbDb* db, uint64_t* stamp_r) {
  if (!stamp_r) return QM_NO_MEMORY;
  *stamp_r = 0;
  if (!db || !db->sql) return QM_NO_MEMORY;
  if (QmRc f = cxenv_fail("TmbDbChangeStamp")) return f;
  if (db->trans_type || !sqlite3_get_autocommit(db->sql)) return QM_OK;
  uint32_t other = 0;
  unsigned char header[TMB_LOG_HEADER_BYTES];
  if (tmb_vfs_log_header(db->sql, header)) {
    // Every commit changes the header (its change counter, frame count and
    // checksums); a count of the headers seen cannot come round again the
    // way a hash of them could. The top bit keeps it apart from the data
    // versions answered before the index was mapped.
    if (!db->log_header_seen || std::memcmp(header, db->log_header, sizeof header) != 0) {
      std::memcpy(db->log_header, header, sizeof header);
      db->log_header_seen = true;
      ++db->log_header_count;
    }
    other = db->log_header_count | 0x80000000u;
  } else {
    TmbStmt st;
    if (int e = st.prepare(db, "PRAGMA data_version")) return tmb_sql_rc(e);
    int e = st.step();
    if (e != SQLITE_ROW) return tmb_sql_rc(e);
    other = static_cast<uint32_t>(st.col(0)) & 0x7FFFFFFFu;
  }
  // The own count's top bit is always set, so no stamp is 0. Two stamps
  // alike across 2^31 own changes is the one blind spot.
  const auto own = static_cast<uint32_t>(sqlite3_total_changes64(db->sql)) | 0x80000000u;
  *stamp_r = uint64_t(other) << 32 | own;
  return QM_OK;
}
