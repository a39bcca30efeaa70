// The gateway program's entry: fills the descriptor with the engine defaults
// and the program's own words and slots, then runs the engine.
#pragma once
#include "engine/descriptor.h"

// The descriptor of this gateway program, as CxMain hands it to the engine.
void cx_describe(CxeDescriptor* desc);
// The process entry; does not return.
[[noreturn]] void CxMain(int argc, char** argv);
