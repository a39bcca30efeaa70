// The host file layer (Qmio) and the stored-file reader (QmBio) on POSIX.
// Every call takes the address of a file record the caller owns. Paths are
// at most 240 bytes with the NUL; "\" and "/" are both accepted, "/" is
// written. Writes are always positioned (never O_APPEND), every descriptor is
// close-on-exec, and "in use" is a flock on the open file description, so it
// conflicts inside one process as well as across processes.
// All spool and queue directories must be on one file system: moves never copy.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

enum : size_t {
  QMIO_PATH_MAX = 240,       // bytes of a path including its NUL
  QMIO_NAME_MAX = 256,       // bytes of a directory entry name including its NUL
  QMIO_TEMP_PATH_MAX = 272,  // a temporary name beside a target of QMIO_PATH_MAX
};

// Origins of QmioWrite and QmioSeek.
enum : int { QMIO_FROM_START = 0, QMIO_FROM_CURRENT = 1, QMIO_FROM_END = 2 };

// Attribute words of QmioFileFindFirst and of a walk's entries.
enum : uint16_t {
  QMIO_FIND_FILES = 0x80,      // plain files only
  QMIO_FIND_WITH_DIRS = 0x90,  // plain files and subdirectories
  QMIO_ENTRY_DIR = 0x10,       // entry attribute: the entry is a directory
};

// The caller's file record. A zeroed record is closed. Copying an open
// record makes two names for one descriptor: close only one of them.
struct QmioFile {
  bool open;
  bool can_read;
  bool can_write;
  int fd;
  uint16_t mode;
  int64_t pos;  // where a read at offset -1 or a write from the current position goes
  // A temporary file written in place of `target`: named here, committed by
  // QmioClose (replace) or cxenv_file_commit_new, unlinked otherwise.
  char temp[QMIO_TEMP_PATH_MAX];
  char target[QMIO_PATH_MAX];
};

// ---- open, close, read, write ----

// Opens `path` with a mode word of the host's table (see qmio_file.cpp);
// flag 1 = shared/appending: with mode 0x206 it takes the "in use" lock.
// 0; 0x8209 missing; 0x8201 lock held (by anyone, this process included);
// 0x8202 exclusive create of an existing name; 0x820A bad path; 0x82FF a
// mode word outside the table (test builds; release builds decode its bits).
// Fault injection and trace name: "QmioOpen" for both spellings.
[[nodiscard]] QmRc _QmioOpen(const char* path, uint16_t mode, QmioFile* file, int flag = 0);
[[nodiscard]] QmRc QmioOpen(const char* path, uint16_t mode, QmioFile* file, int flag = 0);
// The create routine handed to QmioPath31CreatePrim: always a new file,
// read/write; 0x8202 when the name exists.
[[nodiscard]] QmRc _QmioCreate(const char* path, uint16_t mode, QmioFile* file, int flag);
using QmioCreateFn = QmRc (*)(const char* path, uint16_t mode, QmioFile* file, int flag);

// Closes; a replace-mode record (0x40E, cxenv_file_replace_open) commits its
// temporary file over the target here. 0 / 0x82xx; the record is closed
// either way. 0x8101 for a record that is not open.
[[nodiscard]] QmRc QmioClose(QmioFile* file);

// Reads count bytes at offset (-1 = the current position); *got_r = bytes read.
// 0 all read; 0x8205 fewer (the last piece; 0 at the end); other = read error.
[[nodiscard]] QmRc QmioRead(QmioFile* file, int64_t offset, uint32_t count, void* buffer, uint32_t* got_r);
// Writes count bytes at origin + offset; a short write is retried and, still
// short, is an error: 0x8206 disk full, 0x8200 otherwise; *written_r = bytes written.
[[nodiscard]] QmRc QmioWrite(QmioFile* file, int origin, int64_t offset, uint32_t count, const void* buffer,
                             uint32_t* written_r);
// Moves the current position. 0 / 0x8200 (before the start, bad origin).
[[nodiscard]] QmRc QmioSeek(QmioFile* file, int64_t offset, int origin);
// The file's size; 0x8200 when it does not fit 32 bits.
[[nodiscard]] QmRc QmioSize(QmioFile* file, uint32_t* size_r);
// Data to the disk (fdatasync).
[[nodiscard]] QmRc QmioFlush(QmioFile* file);
// Everything written to the file system that holds the file, to the disk
// (syncfs): one call covers the data of many files. 0 or the file layer's code.
[[nodiscard]] QmRc QmioSyncFs(QmioFile* file);
// Cuts or extends the file to size bytes; the position is kept.
[[nodiscard]] QmRc QmioTruncate(QmioFile* file, int64_t size);

// Copies count bytes between open files (offsets -1 = the current position;
// both positions end after the copied bytes). 0x8205 when the source ended first.
[[nodiscard]] QmRc QmioCopyPartial(QmioFile* src, int64_t src_offset, uint32_t count, QmioFile* dst,
                                   int64_t dst_offset);
// Whole-file copy, each side opened with its mode word; the target ends with
// exactly the source's bytes (0x40E: the target is replaced atomically).
[[nodiscard]] QmRc QmioCopy(const char* src_path, uint16_t src_mode, const char* dst_path, uint16_t dst_mode);

// ---- names in directories ----

// Renames without ever replacing: 0x8202 when new_path exists (both files
// keep their bytes); 0x8209 old_path missing; 0x8200 across file systems.
[[nodiscard]] QmRc QmioMove(const char* old_path, const char* new_path);
// Removes a file. 0 / 0x8209 missing.
[[nodiscard]] QmRc QmioDelete(const char* path);
// 0 exists (file or directory); 0x8209 absent; other = cannot tell.
[[nodiscard]] QmRc QmioExist(const char* path);
// Creates one directory level. 0 / 0x8202 exists / 0x8209 parent missing.
[[nodiscard]] QmRc QmioDirCreate(const char* path);
// Writes a directory's entries to disk: every rename or create in it that
// finished before the call is durable when it answers 0. Callers at the same
// time share syncs: one sync covers every caller that arrived before it
// began. 0 or the file layer's code.
[[nodiscard]] QmRc QmioSyncDir(const char* dir_path);

// One entry of a directory walk.
struct QmioFindEntry {
  char name[QMIO_NAME_MAX];
  uint64_t size;
  int64_t mtime;  // modification time, UTC seconds
  uint16_t attr;  // QMIO_ENTRY_DIR for a directory
};
// A directory walk; names come sorted by byte order. The walk's state is
// released at the end (0x820C) or by QmioFileFindClose, whichever is first.
struct QmioFind {
  void* walk;
  QmioFindEntry entry;  // the current entry
};
// Starts a walk of `dir` (QMIO_FIND_FILES or QMIO_FIND_WITH_DIRS).
// 0 and the first entry; 0x820C no entry; 0x8209 directory missing.
[[nodiscard]] QmRc QmioFileFindFirst(const char* dir, uint16_t attr, QmioFind* find);
// 0 and the next entry; 0x820C at the end.
[[nodiscard]] QmRc QmioFileFindNext(QmioFind* find);
// Releases the walk; safe after the end and twice.
[[nodiscard]] QmRc QmioFileFindClose(QmioFind* find);
// A copy of the current entry. 0x8101 when the walk holds no entry.
[[nodiscard]] QmRc QmioFileFindInfo(const QmioFind* find, QmioFindEntry* entry_r);

// ---- path texts (no disk access unless said) ----

// The last component of path (after the last "/" or "\") into name_r (QMIO_PATH_MAX).
[[nodiscard]] QmRc QmioExtractName(const char* path, char* name_r);
// out_r (QMIO_PATH_MAX) := dir / sub / name, sub and name optional, joined
// with "/". 0x820A when the result would not fit (out_r untouched). out_r may be dir.
[[nodiscard]] QmRc QmioPathModify(char* out_r, const char* dir, const char* sub, const char* name);
// Splits in place: path keeps its directory part, name_r (QMIO_PATH_MAX or
// null) gets the last component. 0x820A for "/" or an empty path.
[[nodiscard]] QmRc QmioPathReduce(char* path, char* name_r);
// Bounded copy with "/" separators; 0x820A when source does not fit.
[[nodiscard]] QmRc QmioPathCopy(char* target_r, const char* source);
// Full path of name: absolute as it is, else below base (or the current
// directory when base is null), normalised. flags unused.
[[nodiscard]] QmRc QmioPathBuild(char* out_r, const char* base, int flags, const char* name);
// An operator's path text made full and normalised ("." ".." "//" collapsed,
// no trailing "/"), with no symlink resolution and no existence test.
[[nodiscard]] QmRc QmioPathBuildExt(char* out_r, const char* text, int flags);
// Creates a new file with a unique 8.3 name (prefix + hex digits, ".TMP"
// when name_len is 12) in the directory held by path_io, opens it with
// create(mode 0 = 0x20E) and writes the full path back into path_io.
// option and reserved are unused.
[[nodiscard]] QmRc QmioPath31CreatePrim(char* path_io, const char* prefix, unsigned name_len, QmioFile* file,
                                        uint16_t mode, uint16_t option, uint32_t reserved, QmioCreateFn create);

// ---- other ----

// Sleeps on the one clock.
[[nodiscard]] QmRc QmioTimeDelay(uint32_t ms);
// Network paths are local or pre-mounted directories here: 0 without action.
[[nodiscard]] QmRc QmioNetCreateConnection(const char* net_path, const char* user, const char* password);

// ---- stored-file reader ----

// A reader over a stored attachment file; the caller owns the record and
// the read-ahead buffer it lends to _QmBioOpen.
struct QmBio {
  QmioFile file;
  unsigned char* buf;
  uint32_t buf_size;
  uint32_t fill;  // bytes held in buf
  uint32_t at;    // next byte of buf to hand out
  uint32_t size;  // the stored size
};
// Opens a stored file for reading (mode 2 or kind 1); buffer/buffer_size is
// the read-ahead (null = none). Stored files are not enciphered: password
// is accepted for the callers' sake and never traced. 0 / 0x8209 / 0x82xx.
[[nodiscard]] QmRc _QmBioOpen(const char* path, uint16_t mode, void* buffer, uint32_t buffer_size, uint16_t option,
                              const char* password, QmBio* reader);
// Reads on: 0 all read; 0x8205 fewer (both success for readers).
[[nodiscard]] QmRc QmBioRead(QmBio* reader, void* buffer, uint32_t length, uint32_t* got_r);
// The stored size.
[[nodiscard]] QmRc QmBioSize(const QmBio* reader, uint32_t* size_r);
[[nodiscard]] QmRc QmBioClose(QmBio* reader);

// ---- extensions: the two file primitives every family uses ----

// A temporary file beside target_path (same directory, hidden from walks),
// open read/write. Commit it with cxenv_file_commit_new or _replace, or drop
// it with cxenv_file_abandon; QmioClose of an uncommitted one drops it too.
[[nodiscard]] QmRc cxenv_file_temp_open(const char* target_path, QmioFile* file);
// Data to disk, then the temporary takes path without replacing anything.
// 0 (file closed); 0x8202 path taken: the file stays open and uncommitted
// (as on any failure), so the caller can take the next unique name.
[[nodiscard]] QmRc cxenv_file_commit_new(QmioFile* file, const char* path);
// Data to disk, rename over path, directory to disk; the file is closed.
[[nodiscard]] QmRc cxenv_file_commit_replace(QmioFile* file, const char* path);
// Closes and unlinks an uncommitted temporary file.
[[nodiscard]] QmRc cxenv_file_abandon(QmioFile* file);
// Opens a temporary file that QmioClose commits over path (mode 0x40E).
[[nodiscard]] QmRc cxenv_file_replace_open(const char* path, QmioFile* file);
// Create-new of a whole content: 0 / 0x8202 name taken (nothing written there).
[[nodiscard]] QmRc cxenv_file_create_new(const char* path, const void* data, size_t len);
// Replace-atomically of a whole content: readers see the old or the new file, never a mix.
[[nodiscard]] QmRc cxenv_file_replace(const char* path, const void* data, size_t len);
// The same two with the file's permission bits (e.g. 0600 for a file holding
// secrets), set on the temporary before anything is written, so no other user
// can ever read it; the plain forms leave them to the umask.
[[nodiscard]] QmRc cxenv_file_create_new_mode(const char* path, const void* data, size_t len, uint32_t perm);
// Create-new with permission bits of `name` (no '/') in an open directory
// (dir_fd, read-only; dir is its path, for the length check and the trace),
// without walking the directory's path; the path forms above go through it.
// 0 / 0x8202 name taken / 0x8209 the directory is gone.
[[nodiscard]] QmRc cxenv_file_create_new_in(int dir_fd, const char* dir, const char* name, const void* data,
                                            size_t len, uint32_t perm);
[[nodiscard]] QmRc cxenv_file_replace_mode(const char* path, const void* data, size_t len, uint32_t perm);
// Sets a file aside without replacing anything: moved to the first free of
// `to` (variant 0), "to.1", "to.2" ... between variants first and last, then
// the target's directory to disk. The name taken goes into taken_r
// (QMIO_PATH_MAX bytes, may be null). 0 / 0x8202 every variant taken / the
// move's code (0x8209 from missing).
[[nodiscard]] QmRc cxenv_file_move_aside(const char* from, const char* to, unsigned first, unsigned last,
                                         char* taken_r);
