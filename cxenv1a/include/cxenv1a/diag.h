// Diagnostics every family of the stand-in shares: fault injection for
// callers' error paths, a call trace, and the "not built yet" answer.
#pragma once
#include "cxenv1a/codes.h"

// CXENV_FAIL="name:n:code[,name:n:code...]" makes the n-th call (1-based) of the
// named function answer code (hex with 0x, or decimal); n = 0 fails every call.
// Answers the code to inject for this call of `name`, or 0 to go on normally.
QmRc cxenv_fail(const char* name);

// In-process tests set the plan directly (same syntax; null or "" clears it)
// and restart the call counts.
void cxenv_fail_set(const char* plan);

// True when no failure is planned and calls are not traced: a caller may
// then answer from what it kept instead of calling again.
bool cxenv_diag_quiet();

// CXENV_TRACE=path appends one line per traced call: "name rc detail".
// Never pass a secret as detail.
void cxenv_trace(const char* name, QmRc rc, const char* detail_fmt = nullptr, ...)
    __attribute__((format(printf, 3, 4)));

// Placeholder body of a call whose family is not built yet: traces and
// answers QM_NOT_YET.
[[nodiscard]] QmRc cxenv_not_yet(const char* name);
