// Placeholder bodies of engine routines whose behaviour is not built yet.
// Each placeholder names its routine in one of these macros, so the list of
// what remains can be read off the sources (the placeholder test prints it)
// and a trace run shows every placeholder that was reached.
#pragma once
#include "cxenv1a/diag.h"

// A routine with a result: answers 0x82FE ("not yet").
#define CXE_PLACEHOLDER(name) return cxenv_not_yet(name)
// A routine with a result that a caller polls: answers "nothing there" so the
// caller's loop goes on as if no work were waiting.
#define CXE_PLACEHOLDER_ANSWER(name, answer) \
  do {                                       \
    (void)cxenv_not_yet(name);               \
    return (answer);                         \
  } while (0)
// A routine without a result: does nothing.
#define CXE_PLACEHOLDER_VOID(name) (void)cxenv_not_yet(name)
