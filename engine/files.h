// Files and directories of the gateway: paths named by the operator, the
// process directory and the working directories, unique names, the problem
// directory, file counts of directories and host queues.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// Path buffers are 240 bytes.
constexpr size_t CXE_PATH_MAX = 240;

// Paths of the state; each points to a 240-byte buffer of its own.
struct CxePathsState {
  char* procPath;
  char* acctPath;
  char* statPath;
  char* cmdPath;
  char* setPath;
  char* histPath;
  char* probDir;
  char* holdDir;
  char* qfilesDir;
  char* charsDir;
  char* workDir;
  char* logDir;
  char* homeDir;
  char* homeName;
  char* correlationDir;
  void* procFile;  // the open instance lock "proc" (host file)
};

// Expands a directory named by the operator into a full path.
void CxeBuildPath(const char* text, char* path_r);
// Creates a directory and every missing one above it: 0 or CXE_PARM_ERROR.
[[nodiscard]] QmRc CxeMakePath(const char* path, int32_t language);
// The current directory into a 240-byte buffer.
void CxeGetCurrentDir(char* buffer_r);
// Makes the path's directory current.
void CxeChangeDir(const char* path);
// 0, a network error, 0x8209 or 0x8219.
[[nodiscard]] QmRc CxeNetConnect(const char* local_name, const char* universal_name,
                                 const char* connection_name, const char* user, const char* password);
// The path of a file that does not yet exist in the directory: 0.
[[nodiscard]] QmRc CxeUniqueName(CxeCtx* ctx, const char* directory, char* path_r);
// 0 or CXE_OUT_OF_MEMORY when the gateway directory is not known.
[[nodiscard]] QmRc CxeGetHomeDir(CxeCtx* ctx, char* path_r);
// 0 or CXE_OUT_OF_MEMORY when the work directory is not known.
[[nodiscard]] QmRc CxeGetWorkDir(CxeCtx* ctx, char* path_r);
// Moves a file into the problem directory: 0 or a failure.
[[nodiscard]] QmRc CxeMoveToProblem(CxeCtx* ctx, const char* path);
// The operator text for a file-layer status (never null).
const char* CxeFileErrorText(CxeCtx* ctx, QmRc status);
// The number of files in a directory, or -1.
int32_t CxeCountFiles(const char* directory);
// Waiting host messages in the outbound (1) or inbound (0) queue, or -1.
int32_t CxeCountQueueFiles(CxeCtx* ctx, int outbound);
