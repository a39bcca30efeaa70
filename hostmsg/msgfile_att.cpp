// Field walks of message records, the item class, and the attachment fields:
// their sizes, their stream references, and their work files.
#include <cstring>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/result.h"
#include "engine/state.h"
#include "hostmsg/msgfile.h"

namespace {

// Nested records are descended at most this deep: no stored message can
// make a walk run without end.
constexpr int NESTING_MAX = 32;

// These six ids are the fields whose value can be a CxeAttachment descriptor. The attachment
// walks, the size total, the resolving and the file deletion all filter through this one test.
bool is_attachment_field(uint16_t id) {
  switch (id) {
    case CXE_FLD_ATT_FIRST:
    case CXE_FLD_ATT_FILE:
    case CXE_FLD_ATT_NESTED:
    case CXE_FLD_ATT_8:
    case CXE_FLD_ATT_9:
    case CXE_FLD_ATT_NESTED2:
      return true;
    default:
      return false;
  }
}

// The descriptor of an attachment field, or null.
CxeAttachment* descriptor_of(const QmfField* f) {
  // The object kind alone is not enough: an envelope's recipient list is stored as a QMF_OBJECT
  // field too, so the head is checked before the cast.
  if (!f || f->vkind != QMF_OBJECT || !f->value.p) return nullptr;
  auto* head = static_cast<QmfObjectHead*>(f->value.p);
  return CxeAttachmentIs(head) ? reinterpret_cast<CxeAttachment*>(head) : nullptr;
}

// The cursor points into the record itself, while the copy is a plain struct copy whose value
// pointer still refers to the record's data. At the end the cursor becomes null, which makes a
// further "next" call return null, and the copy keeps its former content.
QmfField* walk_from(QmfField* f, QmfField* copy, QmfField** cursor, bool (*match)(uint16_t, uint16_t),
                    uint16_t id) {
  for (; f && f->id != QMF_END; ++f) {
    if (f->id == QMF_DROPPED || !match(f->id, id)) continue;
    *cursor = f;
    *copy = *f;
    return copy;
  }
  *cursor = nullptr;
  return nullptr;
}

bool match_attachment(uint16_t id, uint16_t) { return is_attachment_field(id); }
bool match_id(uint16_t id, uint16_t wanted) { return id == wanted; }

void delete_work_file(CxeCtx* ctx, const char* name, const char* dir, char* path) {
  if (!name || !*name) return;
  char work[CXE_PATH_MAX];
  if (!dir) {
    if (CxeGetWorkDir(ctx, work) != 0) return;
    dir = work;
  }
  if (QmioPathModify(path, dir, nullptr, name) == 0) (void)QmioDelete(path);  // one already gone is fine
}

void delete_files_of(CxeCtx* ctx, const QmfField* record, char* path, int depth) {
  // Past the nesting limit deletion just stops, whereas the size total and the resolving report
  // CXE_ARGUMENT_ERROR. The record passed in counts as depth 0.
  if (!record || depth > NESTING_MAX) return;
  for (const QmfField* f = record; f->id != QMF_END; ++f) {
    if (!is_attachment_field(f->id)) continue;
    const CxeAttachment* a = descriptor_of(f);
    if (!a) continue;
    if (f->id == CXE_FLD_ATT_NESTED || f->id == CXE_FLD_ATT_NESTED2)
      delete_files_of(ctx, a->nested, path, depth + 1);
    delete_work_file(ctx, a->data_file, nullptr, path);
    delete_work_file(ctx, a->fork2_file, nullptr, path);
  }
}

QmRc total_of(CxeCtx* ctx, const QmfField* record, int depth, uint32_t* total) {
  if (!record) return 0;
  if (depth > NESTING_MAX) return CXE_ARGUMENT_ERROR;
  for (const QmfField* f = record; f->id != QMF_END; ++f) {
    if (!is_attachment_field(f->id)) continue;
    const CxeAttachment* a = descriptor_of(f);
    // A missing descriptor ends the total with an error here, while deletion and resolving pass
    // over such a field.
    if (!a) return QM_NO_MEMORY;
    if (f->id == CXE_FLD_ATT_NESTED) {
      if (QmRc rc = total_of(ctx, a->nested, depth + 1, total)) return rc;
      continue;
    }
    // Other kinds add nothing: sizes 1000 (kind 1), 300 (kind 2) and a nested 500 (kind 4) give
    // 1500. A 42010 field is judged by its own kind and not descended.
    switch (a->kind) {
      case 1:
      case 4:
      case 8:
      case 1024:
        *total += a->data_size;
        break;
      default:
        break;
    }
  }
  return 0;
}

QmRc resolve(CxeCtx* ctx, QmfField* record, const char* dir, int depth) {
  if (!record) return 0;
  if (depth > NESTING_MAX) return CXE_ARGUMENT_ERROR;
  for (QmfField* f = record; f->id != QMF_END; ++f) {
    if (!is_attachment_field(f->id)) continue;
    CxeAttachment* a = descriptor_of(f);
    if (!a) continue;
    if (f->id == CXE_FLD_ATT_NESTED || f->id == CXE_FLD_ATT_NESTED2) {
      // For a nested item only the inner record is resolved; the forks of its own descriptor stay
      // as they are.
      if (QmRc rc = resolve(ctx, a->nested, dir, depth + 1)) return rc;
      continue;
    }
    if (QmRc rc = att_resolve_fork(&a->data_stream, &a->data_mem, &a->data_file)) return rc;
    if (QmRc rc = att_resolve_fork(&a->fork2_stream, &a->fork2_mem, &a->fork2_file)) return rc;
  }
  return 0;
}

}  // namespace

QmfField* msg_find_field(QmfField* record, uint16_t id, QmfField* copy, QmfField** cursor) {
  return walk_from(record, copy, cursor, match_id, id);
}

QmfField* msg_find_next_field(QmfField* copy, QmfField** cursor) {
  if (!*cursor) return nullptr;
  // The wanted id is read from the field under the cursor, so that field must not be dropped
  // between two calls, or the walk ends early.
  return walk_from(*cursor + 1, copy, cursor, match_id, (*cursor)->id);
}

QmfField* CxeFindFirstAttachmentField(CxeCtx* ctx, QmfField* record, QmfField* copy, QmfField** cursor) {
  // A null record means the current message's record.
  return walk_from(record ? record : ctx->msg.message, copy, cursor, match_attachment, 0);
}

QmfField* CxeFindNextAttachmentField(CxeCtx* /*ctx*/, QmfField* copy, QmfField** cursor) {
  if (!*cursor) return nullptr;
  return walk_from(*cursor + 1, copy, cursor, match_attachment, 0);
}

void msg_field_or_default(CxeCtx* ctx, uint16_t id, uint32_t* out, uint32_t fallback) {
  const QmfField* f = ctx->msg.message ? QmfLocateField(id, ctx->msg.message) : nullptr;
  *out = f && f->vkind == QMF_NUM ? f->value.u : fallback;
}

QmRc read_field76_level(const QmfField* record, uint16_t* klass) {
  const QmfField* f = record ? QmfLocateField(CXE_FLD_76_CLASS, record) : nullptr;
  const uint32_t bits = f && f->vkind == QMF_NUM ? f->value.u & 0xFF : 0;
  *klass = CXE_CLASS_MAIL;
  // The highest set bit wins: 0x0A gives appointment, not note. With none of the four bits set, or
  // no numeric field, the class stays mail.
  if (bits & 0x10) {
    *klass = CXE_CLASS_PHONE;
  } else if (bits & 0x08) {
    *klass = CXE_CLASS_APPOINTMENT;
  } else if (bits & 0x04) {
    *klass = CXE_CLASS_TASK;
  } else if (bits & 0x02) {
    *klass = CXE_CLASS_NOTE;
  }
  return 0;
}

QmRc att_total_size(CxeCtx* ctx, const QmfField* record, int depth, uint32_t* total) {
  // Only depth 0 clears the total; a caller starting deeper adds to what is already there.
  if (depth == 0) *total = 0;
  return total_of(ctx, record, depth, total);
}

// Turns a stream reference into either a memory block (kind 1) or a bare file name (kinds 3 and
// 14). The reference is freed and nulled whatever the outcome, so a second call does nothing and
// returns 0.
QmRc att_resolve_fork(QmfField** stream, void** memory, char** file_name) {
  QmfField* ref = *stream;
  if (!ref) return 0;
  const QmfField* kind = QmfLocateField(QME_FLD_STREAM_KIND, ref);
  QmfField* value = QmfLocateField(QME_FLD_STREAM_VALUE, ref);
  if (!value) value = QmfLocateField(QME_FLD_STREAM_PATH, ref);
  const uint32_t k = kind && kind->vkind == QMF_NUM ? kind->value.u : 0;
  QmRc rc = 0;
  if (k == 1 && value && value->vkind == QMF_BLOCK) {
    if (*memory) _QmmmFree(*memory);
    *memory = value->value.p;  // taken out of the record
    // The block now belongs to *memory; clearing the pointer and dropping the field keeps the
    // QmfFreeField below from freeing it as well.
    value->value.p = nullptr;
    value->id = QMF_DROPPED;
  } else if (k == 3 || k == 14) {
    if (!value || value->vkind != QMF_BLOCK || !value->value.p) {
      rc = QM_NO_MEMORY;
    } else {
      auto* name = static_cast<char*>(_QmmmAlloc(CXE_PATH_MAX));
      const char* path = static_cast<const char*>(value->value.p);
      char bounded[CXE_PATH_MAX];
      std::memset(bounded, 0, sizeof bounded);
      // The length is bounded by the block's size and the buffer, so a path without a terminator
      // is not read past its block; the zeroed buffer supplies the terminator.
      std::memcpy(bounded, path, strnlen(path, std::min<size_t>(_QmmmSize(value->value.p), CXE_PATH_MAX - 1)));
      if (!name) {
        rc = QM_NO_MEMORY;
      } else if ((rc = QmioExtractName(bounded, name)) != 0) {
        _QmmmFree(name);
      } else {
        // The old name is released only once the new one is ready, so a failure leaves the
        // descriptor's name unchanged.
        if (*file_name) _QmmmFree(*file_name);
        *file_name = name;
      }
    }
  }
  // This must come after the name is extracted, because the path text lives in this record.
  QmfFreeField(ref, 0);
  *stream = nullptr;
  return rc;
}

QmRc att_resolve_files(CxeCtx* ctx, QmfField* record, const char* dir) { return resolve(ctx, record, dir, 0); }

QmRc CxeAttachmentZapFile(CxeCtx* ctx, char** name, const char* dir) {
  if (!name || !*name) return QM_NO_MEMORY;
  char work[CXE_PATH_MAX];
  if (!dir) {
    if (QmRc rc = CxeGetWorkDir(ctx, work)) return rc;
    dir = work;
  }
  char path[CXE_PATH_MAX];
  QmRc rc = QmioPathModify(path, dir, nullptr, *name);
  if (rc == 0) rc = QmioDelete(path);
  // The name goes even when the deletion failed, so the descriptor cannot be used to try again.
  // Only a failure to get the work directory returns earlier and keeps it.
  _QmmmFree(*name);
  *name = nullptr;
  return rc;
}

// Empties the descriptor but does not free it. Every pointer released is nulled, so zapping twice
// is harmless. Work files of nested attachments must be deleted through att_delete_files
// beforehand, since their names are reached through the nested record freed here.
QmRc CxeAttachmentZap(CxeCtx* ctx, CxeAttachment* att, const char* dir) {
  if (!att) return QM_NO_MEMORY;
  for (void** block :
       {reinterpret_cast<void**>(&att->display_name), &att->data_mem, &att->fork2_mem, &att->nested_part}) {
    if (*block) _QmmmFree(*block);
    *block = nullptr;
  }
  for (QmfField** rec : {&att->nested, &att->extra}) {
    QmfFreeField(*rec);
    *rec = nullptr;
  }
  QmRc rc = 0;
  if (att->data_file) rc = CxeAttachmentZapFile(ctx, &att->data_file, dir);
  // The second file is tried even if the first deletion failed, and its result then replaces the
  // first.
  if (att->fork2_file) rc = CxeAttachmentZapFile(ctx, &att->fork2_file, dir);
  return rc;
}

// The buffer receives each built path, so it needs CXE_PATH_MAX bytes. Call this before freeing
// the record, as read_body does for a skipped item: the names exist only in its descriptors, which
// are left unchanged. Failures are not reported.
void att_delete_files(CxeCtx* ctx, const QmfField* record, char* path_buffer) {
  delete_files_of(ctx, record, path_buffer, 0);
}
