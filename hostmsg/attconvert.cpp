// Attachments converted in place and written out as files, and the
// interface to the document conversion engine.
#include <algorithm>
#include <cstring>

#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "hostmsg/att_private.h"
#include "hostmsg/attread.h"
#include "tolvane_strings.h"

namespace {

// Bytes of a memory fork that may be written out: never past its block.
uint32_t memory_bytes(const CxeAttachment* a) {
  const size_t have = _QmmmSize(a->data_mem);
  return a->data_size == 0 || have < a->data_size ? static_cast<uint32_t>(have) : a->data_size;
}

// A new uniquely named file in dir (path_r then holds its path), with
// `bytes` written to it when given. 0, or entry 251/254/255's failure.
QmRc dump_unique(CxeCtx* ctx, const char* dir, const char* prefix, const void* bytes, uint32_t count, char* path_r,
                 const char* log_name, const char* where, uint16_t create_entry) {
  if (QmioPathCopy(path_r, dir) != 0) {
    att_log_no_memory(ctx);
    return CXE_OUT_OF_MEMORY;
  }
  QmioFile file{};
  if (QmioPath31CreatePrim(path_r, prefix, 12, &file, 14, 0, 0, _QmioCreate) != 0) {
    att_log_entry(ctx, create_entry, log_name, where);
    return CXE_FILE_ERROR;
  }
  uint32_t written = 0;
  if (count && QmioWrite(&file, QMIO_FROM_START, 0, count, bytes, &written) != 0) {
    (void)QmioClose(&file);
    (void)QmioDelete(path_r);  // the partial copy is worth nothing
    att_log_entry(ctx, STR_ATT_WRITE_ERROR, log_name, where);
    return CXE_FILE_ERROR;
  }
  if (QmioClose(&file) != 0) {
    (void)QmioDelete(path_r);
    att_log_entry(ctx, STR_ATT_CLOSE_ERROR, log_name, where);
    return CXE_FILE_ERROR;
  }
  return 0;
}

// Moves path_io to dir/name without replacing anything; path_io is the new
// path only when the move succeeded.
bool move_to_name(char* path_io, const char* name) {
  char dir[QMIO_PATH_MAX];
  char target[QMIO_PATH_MAX];
  if (QmioPathCopy(dir, path_io) != 0 || QmioPathReduce(dir, nullptr) != 0) return false;
  if (QmioPathModify(target, dir, nullptr, name) != 0) return false;
  if (QmioMove(path_io, target) != 0) return false;
  std::memcpy(path_io, target, QMIO_PATH_MAX);
  return true;
}

// Names the written file after the display name where it can: the name
// itself, else a unique name made with the text after its first dot.
void name_after_display(char* path, const char* display) {
  if (!display || !att_plain_file_name(display)) return;
  if (move_to_name(path, display)) return;
  const char* dot = std::strchr(display, '.');
  if (!dot || !att_plain_file_name(dot + 1)) return;
  char dir[QMIO_PATH_MAX];
  if (QmioPathCopy(dir, path) != 0 || QmioPathReduce(dir, nullptr) != 0) return;
  QmioFile file{};
  if (QmioPath31CreatePrim(dir, dot + 1, 12, &file, 14, 0, 0, _QmioCreate) != 0) return;
  (void)QmioClose(&file);  // an empty file that only holds the name
  char unique_name[QMIO_PATH_MAX];
  if (QmioExtractName(dir, unique_name) == 0) {
    (void)QmioDelete(dir);  // freed for the move below; a racer makes the move fail, never replace
    (void)move_to_name(path, unique_name);
  }
}

}  // namespace

bool att_plain_file_name(const char* name) {
  if (!name || !*name) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7F) return false;
  }
  return std::strlen(name) < QMIO_NAME_MAX;
}

void cxe_set_converter(CxeCtx* ctx, CxeConverterFn converter) { ctx->state->threads.converter = converter; }

QmRc CxeConvertAttachment(CxeCtx* ctx, const char* source, const char* target, const char* code) {
  CxeState* s = ctx->state;
  if (!s->threads.converter) {
    // The conversion engine is not loaded: every target counts as unknown.
    (void)CxeLogMsg(ctx, 0, "Error converting the file.");
    CXE_PLACEHOLDER_ANSWER("CxeConvertAttachment", QmRc{CXE_FILE_ERROR});
  }
  QmRc rc = 0;
  {
    CxeSemGuard hold(s->threads.convSem);
    rc = s->threads.converter(ctx, source, target, code);
  }
  if (rc != 0) (void)CxeLogMsg(ctx, 0, "Error converting the file.");
  return rc;
}

QmRc ConvertAttachment(CxeCtx* ctx, CxeAttachment* att, const char* target) {
  if (!att) return CXE_OUT_OF_MEMORY;
  (void)CxePulse(ctx);
  char work[QMIO_PATH_MAX];
  if (CxeGetWorkDir(ctx, work) != 0) {
    att_log_no_memory(ctx);
    return CXE_OUT_OF_MEMORY;
  }
  char source[QMIO_PATH_MAX];
  const bool from_memory = att->data_mem != nullptr;
  if (from_memory) {
    if (QmRc rc = dump_unique(ctx, work, "CV", att->data_mem, memory_bytes(att), source, "$$TEMP.TMP",
                              "ConvertAttachment", STR_ATT_FILE_NOT_OPENED))
      return rc;
  } else if (!att->data_file || QmioPathModify(source, work, nullptr, att->data_file) != 0) {
    att_log_no_memory(ctx);
    return CXE_OUT_OF_MEMORY;
  }
  char converted[QMIO_PATH_MAX];
  if (QmRc rc = dump_unique(ctx, work, "CV", nullptr, 0, converted, "$$CNVPRF.TMP", "ConvertAttachment",
                            STR_ATT_FILE_NOT_OPENED)) {
    if (from_memory) (void)QmioDelete(source);
    return rc;
  }
  if (QmRc rc = CxeConvertAttachment(ctx, source, converted, target)) {
    if (from_memory) (void)QmioDelete(source);
    (void)QmioDelete(converted);  // gone already when the converter took it away
    return rc;
  }
  if (QmioExist(converted) != 0) {
    if (from_memory) (void)QmioDelete(source);
    return CXE_ATTACHMENT_CONVERT_ERROR;
  }
  auto* name = static_cast<char*>(_QmmmAllocLocked(QMIO_PATH_MAX));
  QmioFile file{};
  uint32_t size = 0;
  QmRc rc = name ? QmioExtractName(converted, name) : QmRc{QM_NO_MEMORY};
  if (rc == 0) rc = QmioOpen(converted, 1, &file);
  if (rc == 0) {
    rc = QmioSize(&file, &size);
    (void)QmioClose(&file);  // read-only
  }
  if (rc != 0) {
    _QmmmFree(name);
    if (from_memory) (void)QmioDelete(source);
    (void)QmioDelete(converted);
    att_log_entry(ctx, STR_ATT_FILE_NOT_OPENED, "$$CNVPRF.TMP", "ConvertAttachment");
    return rc == QM_NO_MEMORY ? CXE_OUT_OF_MEMORY : CXE_FILE_ERROR;
  }
  _QmmmFree(att->data_file);
  att->data_file = name;
  att->data_size = size;
  _QmmmFree(att->data_mem);
  att->data_mem = nullptr;
  (void)QmioDelete(source);  // the memory copy or the former work file; the attachment no longer names it
  (void)CxePulse(ctx);
  return 0;
}

QmRc CxeGetAttachment(CxeCtx* ctx, CxeAttachment* att, const char* src_dir, char* path_io, const char* target) {
  (void)CxePulse(ctx);
  if (!att) return QM_NO_MEMORY;
  // The display name as a bounded text: a block without its NUL names nothing.
  char display_text[QMIO_NAME_MAX] = {};
  const char* display = nullptr;
  if (att->display_name) {
    const size_t room = std::min<size_t>(_QmmmSize(att->display_name), sizeof display_text);
    const auto* raw = static_cast<const char*>(att->display_name);
    const size_t len = strnlen(raw, room);
    if (len < sizeof display_text && len < room) {
      std::memcpy(display_text, raw, len);
      display = display_text;
    }
  }
  const bool from_memory = att->data_mem != nullptr;
  const char* log_name = from_memory ? display : att->data_file;
  if (!log_name) log_name = "  ";
  char dir[QMIO_PATH_MAX];
  if (path_io) {
    if (QmioPathCopy(dir, path_io) != 0) return QM_NO_MEMORY;
  } else if (CxeGetWorkDir(ctx, dir) != 0) {
    return QM_NO_MEMORY;
  }
  char dump[QMIO_PATH_MAX] = {};
  char source[QMIO_PATH_MAX];
  if (from_memory) {
    if (QmRc rc = dump_unique(ctx, dir, "AT", att->data_mem, memory_bytes(att), dump, log_name, "CxeGetAttachment",
                              STR_ATT_NO_UNIQUE_FILE))
      return rc;
    std::memcpy(source, dump, sizeof source);
  } else {
    char base[QMIO_PATH_MAX];
    if (!att->data_file) return QM_NO_MEMORY;
    if (src_dir ? QmioPathCopy(base, src_dir) != 0 : CxeGetWorkDir(ctx, base) != 0) return QM_NO_MEMORY;
    if (QmioPathModify(source, base, nullptr, att->data_file) != 0) return QM_NO_MEMORY;
  }
  char out[QMIO_PATH_MAX];
  if (target || !from_memory) {
    if (QmRc rc =
            dump_unique(ctx, dir, "AT", nullptr, 0, out, log_name, "CxeGetAttachment", STR_ATT_NO_UNIQUE_FILE)) {
      if (from_memory) (void)QmioDelete(dump);
      return rc;
    }
    const QmRc rc = target ? CxeConvertAttachment(ctx, source, out, target) : QmioCopy(source, 1, out, 2);
    if (from_memory) (void)QmioDelete(dump);
    if (rc != 0) {
      (void)QmioDelete(out);
      att_log_entry(ctx, STR_ATT_CONVERT_FAILED, log_name, nullptr);
      return CXE_ATTACHMENT_CONVERT_ERROR;
    }
  } else {
    std::memcpy(out, dump, sizeof out);
  }
  name_after_display(out, display);
  if (path_io) std::memcpy(path_io, out, QMIO_PATH_MAX);
  return 0;
}
