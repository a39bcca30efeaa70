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
