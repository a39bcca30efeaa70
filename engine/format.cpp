// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/format.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeEmptyCallback() { return 0; }
