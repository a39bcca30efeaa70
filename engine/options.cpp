// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/options.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeCollectOptions(CxeCtx* ctx, int argc, char** argv) {
  CXE_PLACEHOLDER("CxeCollectOptions");
}

QmRc CxeScanOptionText(CxeCtx* ctx, const char* text) {
  CXE_PLACEHOLDER("CxeScanOptionText");
}

QmRc CxeAppendOption(char** block, const char* separator, const char* text, size_t length) {
  CXE_PLACEHOLDER("CxeAppendOption");
}

QmRc CxeReadStartupFile(CxeCtx* ctx, const char* file_name) {
  CXE_PLACEHOLDER("CxeReadStartupFile");
}

int CxeParseSwitches(const CxeSwitch* table, char* option_text) {
  CXE_PLACEHOLDER_ANSWER("CxeParseSwitches", 0);
}

QmRc CxeParseOptions(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeParseOptions");
}

void CxeShowHelp(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeShowHelp");
}

QmRc CxeSetViewName(const char* value, char** field) {
  CXE_PLACEHOLDER("CxeSetViewName");
}

void CxeRestart(int* argc, char** argv, const CxeRestartRecord* record) {
  CXE_PLACEHOLDER_VOID("CxeRestart");
}

QmRc CxeMemDup(void** address_r, QmHandle* handle_r, const void* source) {
  CXE_PLACEHOLDER("CxeMemDup");
}

QmRc CxeMemCopyAlloc(void** address_r, QmHandle* handle_r, const void* source, uint32_t length) {
  CXE_PLACEHOLDER("CxeMemCopyAlloc");
}
