// Encapsulated items (bodies follow).
#include "hostmsg/encap.h"

#include "engine/placeholder.h"

QmRc CxeGetEncapsulatedItem(CxeCtx*, QmfField**) { CXE_PLACEHOLDER("CxeGetEncapsulatedItem"); }
QmRc CxeReadItemPackets(CxeCtx*, const QmfField*, QmdlList**) { CXE_PLACEHOLDER("CxeReadItemPackets"); }
