// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/keys.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"



QmRc CxeKeyDispatch(CxeCtx* ctx, uint16_t key) {
  CXE_PLACEHOLDER("CxeKeyDispatch");
}

QmRc CxeEditFieldInit(CxeEditField* field, char* text, uint16_t max_length, uint16_t column, uint16_t row, uint16_t width, int32_t blank_allowed) {
  CXE_PLACEHOLDER("CxeEditFieldInit");
}

QmRc CxeEditFieldKey(CxeEditField* field, uint16_t key) {
  CXE_PLACEHOLDER("CxeEditFieldKey");
}

void CxeEditFieldDraw(CxeEditField* field) {
  CXE_PLACEHOLDER_VOID("CxeEditFieldDraw");
}

void CxeEditFieldEnd(CxeEditField* field, int32_t position) {
  CXE_PLACEHOLDER_VOID("CxeEditFieldEnd");
}
