// The received-message processing (placeholder until it is built).
#include "inetconv/received.h"

#include "engine/placeholder.h"

QmRc ProcessSmtpFile(CxeCtx* /*ctx*/, QmioFile* /*file*/) { CXE_PLACEHOLDER("ProcessSmtpFile"); }
