// The log's helpers shared between its files and its tests.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmdate.h"

// For a directory entry name (any case): 1 when it is a log file of `base`
// (four digits, the base, ".", hexadecimal digits only), with the month and
// day of its first four digits and the offset of its "." in *dot_r.
int log_file_name(const char* name, const char* base, int* month_r, int* day_r, size_t* dot_r);
// Days from month/day (1-based) to today by the current year's month
// lengths; a date after today is from last year. -1 for a date that no
// calendar has.
int32_t log_file_age(int month, int day, const QmdDate& today);
// A path ending in sequence 2 or more is lowered by one (continue the newest
// file of today); 0 or 0x8200 for a name without a sequence.
[[nodiscard]] QmRc log_continue_newest(char* path);
// CxeLogFiles that never deletes the files named in `keep` (null entries
// allowed): the file the run started with and the one open now, so that a
// run that rolls over fast cannot prune away its own beginning.
[[nodiscard]] QmRc log_files_keep(const char* log_dir, char* path_r, const char* base_name, int32_t size_limit_kb,
                                  int32_t age_limit_days, const char* const (&keep)[2]);
