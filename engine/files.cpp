// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/files.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

void CxeBuildPath(const char* text, char* path_r) {
  CXE_PLACEHOLDER_VOID("CxeBuildPath");
}

QmRc CxeMakePath(const char* path, int32_t language) {
  CXE_PLACEHOLDER("CxeMakePath");
}

void CxeGetCurrentDir(char* buffer_r) {
  CXE_PLACEHOLDER_VOID("CxeGetCurrentDir");
}

void CxeChangeDir(const char* path) {
  CXE_PLACEHOLDER_VOID("CxeChangeDir");
}

QmRc CxeNetConnect(const char* local_name, const char* universal_name, const char* connection_name, const char* user, const char* password) {
  CXE_PLACEHOLDER("CxeNetConnect");
}

QmRc CxeUniqueName(CxeCtx* ctx, const char* directory, char* path_r) {
  CXE_PLACEHOLDER("CxeUniqueName");
}

QmRc CxeGetHomeDir(CxeCtx* ctx, char* path_r) {
  CXE_PLACEHOLDER("CxeGetHomeDir");
}

QmRc CxeGetWorkDir(CxeCtx* ctx, char* path_r) {
  CXE_PLACEHOLDER("CxeGetWorkDir");
}

QmRc CxeMoveToProblem(CxeCtx* ctx, const char* path) {
  CXE_PLACEHOLDER("CxeMoveToProblem");
}

const char* CxeFileErrorText(CxeCtx* ctx, QmRc status) {
  CXE_PLACEHOLDER_ANSWER("CxeFileErrorText", "");
}

int32_t CxeCountFiles(const char* directory) {
  CXE_PLACEHOLDER_ANSWER("CxeCountFiles", -1);
}

int32_t CxeCountQueueFiles(CxeCtx* ctx, int outbound) {
  CXE_PLACEHOLDER_ANSWER("CxeCountQueueFiles", -1);
}
