// Held sending for a demo host made by `cxhost init`.
#pragma once
#include <cstdio>
#include <string>

// Directory records that keep every send file in "send" all week (one time
// slot whose thresholds are far off), so no SMTP sender takes one: for the
// tests and benchmarks that read what the conversion wrote.
inline constexpr const char* HOLD_SENDING_RECORDS =
    "record 230 50012=\"CXSC\" 50035=\"DEMO\" 50062=\"TOLVANE\" 50105=b\"PROFILE\" "
    "50102=items{128:\"Hold\",130:\"1000000\",131:\"10000000\",132:\"10000\",140:\"60\",141:\"90\",142:\"15\"}\n"
    "record 230 50012=\"CXSC\" 50035=\"DEMO\" 50062=\"TOLVANE\" 50105=b\"TIMESLOT\" "
    "50102=items{160:\"Hold\",161:\"0\",162:\"10080\"}\n";

// Appends those records to the directory of the host under `root`; false
// when it cannot be written.
inline bool hold_sending(const std::string& root) {
  FILE* f = std::fopen((root + "/host/cxdir.txt").c_str(), "a");
  if (!f) return false;
  const bool ok = std::fputs(HOLD_SENDING_RECORDS, f) >= 0;
  return std::fclose(f) == 0 && ok;
}
