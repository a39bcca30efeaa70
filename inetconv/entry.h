// The gateway program's entry: fills the descriptor with the engine defaults
// and the program's own words and slots, then runs the engine.
#pragma once
#include "engine/descriptor.h"

// The descriptor of this gateway program, as CxMain hands it to the engine.
void cx_describe(CxeDescriptor* desc);
// Slot ConvFromQmm (inetconv/outbound.cpp): one outbound host message into
// send files. 0; a failure deletes the message's files and is answered, so
// the engine defers the message and tries it again.
[[nodiscard]] QmRc CxConvFromQmm(CxeCtx* ctx);
// The process entry; does not return.
[[noreturn]] void CxMain(int argc, char** argv);
