// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/stages.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

void CxeStageAdd(CxeStage** cursor, CxeStageHandler handler, void* data, uint16_t buffer_size) {
  CXE_PLACEHOLDER_VOID("CxeStageAdd");
}

QmRc CxeStageSetData(CxeStage* chain, CxeStageHandler handler, void* data) {
  CXE_PLACEHOLDER("CxeStageSetData");
}

CxeStage* CxeStageLast(CxeStage* chain) {
  CXE_PLACEHOLDER_ANSWER("CxeStageLast", nullptr);
}

QmRc CxeStagesAlloc(CxeStage* chain, CxeStage** cursor) {
  CXE_PLACEHOLDER("CxeStagesAlloc");
}

void CxeStagesFlush(CxeStage* chain) {
  CXE_PLACEHOLDER_VOID("CxeStagesFlush");
}

QmRc CxeStagesFree(CxeStage* chain) {
  CXE_PLACEHOLDER("CxeStagesFree");
}

QmRc CxeStagesPump(CxeStage* chain, CxeStage** cursor) {
  CXE_PLACEHOLDER("CxeStagesPump");
}

QmRc CxeStagesFeed(CxeStage* chain, const unsigned char* input, uint16_t length) {
  CXE_PLACEHOLDER("CxeStagesFeed");
}

QmRc CxeStagesRead(CxeStage* chain, unsigned char* output, uint16_t* room) {
  CXE_PLACEHOLDER("CxeStagesRead");
}

QmRc CxeStagesWrite(CxeStage* chain, const unsigned char* input, uint16_t* input_length, unsigned char* output, uint16_t* room) {
  CXE_PLACEHOLDER("CxeStagesWrite");
}
