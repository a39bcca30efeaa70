// Files and directories of the gateway: paths named by the operator, the
// process directory and the working directories, unique names, the problem
// directory, file counts of directories and host queues.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct QmioFile;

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

// Expands a directory named by the operator into a full path (240 bytes):
// 0 or 0x820A when it does not fit.
[[nodiscard]] QmRc CxeBuildPath(const char* text, char* path_r);
// Creates a directory and every missing one above it, never one directly
// below the root: 0, CXE_PARM_ERROR, or 0x820A for a path of 240 bytes or
// more. The caller's text is not changed. "/" is never a trail byte of a
// double-byte character, so the language does not change the walk.
[[nodiscard]] QmRc CxeMakePath(const char* path, int32_t language);
// The current directory into a 240-byte buffer: 0, or 0x820A (buffer
// emptied) when it does not fit.
[[nodiscard]] QmRc CxeGetCurrentDir(char* buffer_r);
// Makes the path's directory current: 0, 0x8209, 0x8204 or 0x820A.
[[nodiscard]] QmRc CxeChangeDir(const char* path);
// Re-attaches the gateway directory's share. There is no share logon here:
// the system mounts it. 0x8209 when the universal name is not a network name
// ("\\" or "//"); 0 when the local name (the mounted directory) is a
// directory again; else 0x8219. User and password are not used.
[[nodiscard]] QmRc CxeNetConnect(const char* local_name, const char* universal_name, const char* connection_name,
                                 const char* user, const char* password);
// The path of a file that does not exist yet in the directory: the state's
// unique counter (one atomic step, 0 after 99999999) and the process id,
// "COUNTER.PID". It does not create the file: a writer creates with
// create-new and asks again on 0x8202 (see cxe_file_commit_unique). 0,
// 0x820A when the path would not fit, 0x8202 when CXE_UNIQUE_TRIES names
// in a row exist.
[[nodiscard]] QmRc CxeUniqueName(CxeCtx* ctx, const char* directory, char* path_r);
// Names tried by one CxeUniqueName before it gives up.
constexpr uint32_t CXE_UNIQUE_TRIES = 100000;
// The unique-name counter reaches the set file at most once a second, so a
// start skips this far ahead of the saved value: more names than one second
// can take, so none is given twice across a crash.
constexpr uint32_t CXE_UNIQUE_SKIP_AHEAD = 1000000;
constexpr int64_t CXE_UNIQUE_SAVE_MS = 1000;
// Moves the loaded counter on by CXE_UNIQUE_SKIP_AHEAD (round past the last
// name) and saves the set file: its result.
[[nodiscard]] QmRc cxe_unique_skip_ahead(CxeCtx* ctx);
// Commits an open temporary file (cxenv_file_temp_open) under a unique name
// of the directory, taking the next name while a name is taken meanwhile:
// 0 with the name in path_r (240 bytes), or the failure (the file stays open
// and uncommitted).
[[nodiscard]] QmRc cxe_file_commit_unique(CxeCtx* ctx, const char* directory, QmioFile* file, char* path_r);
// 0 or CXE_OUT_OF_MEMORY (entry 169 at level 3) when the gateway directory is
// not known; 0x820A when it does not fit path_r (240 bytes).
[[nodiscard]] QmRc CxeGetHomeDir(CxeCtx* ctx, char* path_r);
// The same for the work directory.
[[nodiscard]] QmRc CxeGetWorkDir(CxeCtx* ctx, char* path_r);
// Moves a file into G/"cxprob" under its own name, or under "NAME.COUNTER.PID"
// when that name is taken; never replaces and never deletes either file. 0,
// CXE_OUT_OF_MEMORY (no gateway directory) or the move's failure (the file
// stays where it was).
[[nodiscard]] QmRc CxeMoveToProblem(CxeCtx* ctx, const char* path);
// The next value of the unique-name counter (the set file's, shared with
// CxeUniqueName), drawn in one atomic step by any thread.
uint32_t cxe_take_unique_counter(CxeCtx* ctx);
// The operator text for a file-layer status (never null).
const char* CxeFileErrorText(CxeCtx* ctx, QmRc status);
// The number of plain files in a directory, or -1 when it cannot be walked.
int32_t CxeCountFiles(const char* directory);
// Waiting host messages in the outbound (1) or inbound (0) queue over the
// priority directories "0" to "7", or -1.
int32_t CxeCountQueueFiles(CxeCtx* ctx, int outbound);
