// Relay of received messages (placeholder until it is built).
#include "inetconv/relay.h"

#include "engine/placeholder.h"

QmRc RouteMessage(CxeCtx*, const char*, const char*, LineReader*, QmdlList*) { CXE_PLACEHOLDER("RouteMessage"); }
