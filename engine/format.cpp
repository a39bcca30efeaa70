// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/format.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeVFormat(std::span<char> out, const char* format, CxeArgs args) {
  CXE_PLACEHOLDER("CxeVFormat");
}





QmRc CxeCopyText(const char* text, std::span<char> buffer) {
  CXE_PLACEHOLDER("CxeCopyText");
}

QmRc CxeEmptyCallback() { return 0; }
