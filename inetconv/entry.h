// The gateway program's entry: fills the descriptor with the engine defaults
// and the program's own words and slots, then runs the engine.
#pragma once
#include "engine/descriptor.h"

// The descriptor of this gateway program, as CxMain hands it to the engine.
void cx_describe(CxeDescriptor* desc);
// Slot ConvFromQmm: one outbound host message into send files. Until the
// outbound conversion is built it answers "not yet" (0x82FE), so the
// engine keeps every message (deferred, retried, at last a problem file)
// instead of closing it unsent.
[[nodiscard]] QmRc CxConvFromQmm(CxeCtx* ctx);
// The process entry; does not return.
[[noreturn]] void CxMain(int argc, char** argv);
