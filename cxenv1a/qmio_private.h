// Shared inside the file layer: path checks, the OS-name seam, errno codes.
#pragma once
#include <cerrno>
#include <string>

#include "cxenv1a/qmio.h"

// Prefix of the temporary names of the two file primitives; walks skip them.
inline constexpr const char QMIO_TEMP_PREFIX[] = ".cxtmp.";

// The code for an errno value of a file call.
QmRc qmio_errno_code(int err);

// Checks a caller's path (NUL included at most QMIO_PATH_MAX bytes, not empty,
// no drive letter, no UNC form) and copies it with "/" separators into out
// (QMIO_PATH_MAX). 0 / 0x820A.
[[nodiscard]] QmRc qmio_path_in(const char* path, char* out);

// The name the OS gets for a native path, and the native name of an OS
// directory entry (qmio_names.cpp). Every path handed to the OS goes through
// qmio_os_name.
[[nodiscard]] QmRc qmio_os_name(const char* native, std::string* os_r);
[[nodiscard]] QmRc qmio_native_name(const char* os, std::string* native_r);

// qmio_path_in, then qmio_os_name.
[[nodiscard]] QmRc qmio_os_path(const char* path, std::string* os_r);

// A word for unique names: a process-wide counter mixed with the pid.
uint32_t qmio_unique_word();

// Opens an OS path (O_CLOEXEC always) into a fresh record. A read-only open
// looks at the file anyway (a directory is refused): size_r, when given, gets
// the size it saw, -1 when there was no look.
[[nodiscard]] QmRc qmio_open_fd(const std::string& os, int oflags, QmioFile* file, int64_t* size_r = nullptr);

// _QmioOpen, handing back the size qmio_open_fd saw (-1 when none).
[[nodiscard]] QmRc qmio_open_sized(const char* path, uint16_t mode, QmioFile* file, int flag, int64_t* size_r);

// fsync of the directory that holds os_path.
[[nodiscard]] QmRc qmio_sync_dir_of(const std::string& os_path);

// The code of a system call's result: 0 = success, else from errno.
inline QmRc qmio_sys(int result) { return result == 0 ? static_cast<QmRc>(QM_OK) : qmio_errno_code(errno); }
