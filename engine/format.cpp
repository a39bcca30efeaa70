// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/format.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

QmRc CxeEmptyCallback() { return 0; }
