// The stage pipeline: a chain of stages with bounded buffers through which
// bytes stream from the input end (the terminating record) toward record 0,
// the output end. Callers keep the records (usually on their stack).
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeStage;

// One routine shape for the three forms; arguments a form has no use for are
// null:
//  source (terminator): (nullptr, nullptr, dst, &room, stage); room out 0 = input ended
//  transform:           (src, &available, dst, &room, stage)
//  sink (record 0):     (src, &length, nullptr, nullptr, stage)
// 0 lets the pump go on; any other result stops it and is passed up.
using CxeStageHandler = QmRc (*)(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                                 CxeStage* stage);

// Stage states.
enum : uint16_t {
  CXE_STAGE_NEW = 1,
  CXE_STAGE_RUNNING = 2,
  CXE_STAGE_INPUT_ENDED = 3,
  CXE_STAGE_DRAINED = 4,
  CXE_STAGE_CLOSED = 5,
};

struct CxeStage {
  CxeStageHandler handler;
  void* data;
  uint16_t bufferSize;  // 0 ends the chain
  unsigned char* buffer;
  uint16_t fill;
  uint16_t position;
  uint16_t state;
};

void CxeStageAdd(CxeStage** cursor, CxeStageHandler handler, void* data, uint16_t buffer_size);
// 0 or CXE_STAGE_NOT_FOUND.
[[nodiscard]] QmRc CxeStageSetData(CxeStage* chain, CxeStageHandler handler, void* data);
CxeStage* CxeStageLast(CxeStage* chain);
// 0 or 0x8101 (nothing stays allocated).
[[nodiscard]] QmRc CxeStagesAlloc(CxeStage* chain, CxeStage** cursor);
void CxeStagesFlush(CxeStage* chain);
[[nodiscard]] QmRc CxeStagesFree(CxeStage* chain);
[[nodiscard]] QmRc CxeStagesPump(CxeStage* chain, CxeStage** cursor);
[[nodiscard]] QmRc CxeStagesFeed(CxeStage* chain, const unsigned char* input, uint16_t length);
[[nodiscard]] QmRc CxeStagesRead(CxeStage* chain, unsigned char* output, uint16_t* room);
[[nodiscard]] QmRc CxeStagesWrite(CxeStage* chain, const unsigned char* input, uint16_t* input_length,
                                  unsigned char* output, uint16_t* room);
