// Message list entries: field 740, sizes, renderings on demand and their
// release. A rendering is a work file of the session's work directory or a
// memory text; one that cannot be made becomes a short error text.
#include <cstring>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "engine/args.h"
#include "engine/files.h"
#include "engine/format.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "hostmsg/encap.h"
#include "hostmsg/msgfile.h"
#include "inetconv/agent.h"
#include "inetconv/render.h"
#include "services/mailbox/mailbox.h"
#include "tolvane_strings.h"

namespace {

constexpr unsigned READ_WHOLE_ITEM = 57;
constexpr size_t ERROR_CODE_ROOM = 10;

// The error text of entry 591 with the code, as the item's memory text.
QmRc error_text(CxeCtx* ctx, MailItem* item, QmRc code) {
  const char* format = cxe_string(ctx->state->strings, STR_MAILBOX_RENDER_FAILED);
  const size_t room = std::strlen(format) + ERROR_CODE_ROOM;
  QmHandle handle = nullptr;
  void* block = nullptr;
  if (_QmmemAllocLocked(room, &handle, &block) != 0) return code;
  auto* t = static_cast<char*>(block);
  if (CxeSprintf(std::span<char>(t, room), format, code) != 0) t[0] = '\0';
  item->memoryText = handle;
  item->renderedSize = static_cast<uint32_t>(std::strlen(t));
  item->workFile[0] = '\0';
  item->errorText = 1;
  return 0;
}

}  // namespace

QmRc MailItemGetPopData(const QmfField* field, MailItem* item) {
  if (!field || field->type != MAIL_POP_DATA_TYPE) return 0;
  if (field->vkind == QMF_NUM || !field->value.p || field->length < 8) return QM_NO_MEMORY;
  uint32_t v[2];
  std::memcpy(v, field->value.p, sizeof v);
  item->popBits = v[0];
  item->storedSize = v[1];
  return 0;
}

QmRc MailItemPutPopData(QmHandle* value_r, const MailItem* item) {
  *value_r = nullptr;
  void* block = nullptr;
  if (QmRc rc = _QmmemAllocLocked(8, value_r, &block)) return rc;
  const uint32_t v[2] = {item->popBits, item->renderedSize};
  std::memcpy(block, v, sizeof v);
  return 0;
}

QmRc MailItemSize(CxeCtx* ctx, MailItem* item, uint32_t* size_r, MailServiceCounters* counters) {
  if (item->renderedSize) {
    *size_r = item->renderedSize;
    return 0;
  }
  if (item->storedSize) {
    *size_r = item->storedSize;
    return 0;
  }
  const QmRc rc = MailItemRenderKept(ctx, item, counters);
  *size_r = item->renderedSize;
  return rc;
}

QmRc MailItemRender(CxeCtx* ctx, MailItem* item, MailServiceCounters* counters) {
  if (item->workFile[0] || item->memoryText) return 0;
  CxeCtx& c = *ctx;
  char work[QMIO_PATH_MAX];
  QmRc rc = CxeGetWorkDir(ctx, work);
  QmfField* record = nullptr;
  if (rc == 0) {
    auto* ls = static_cast<QmeLoginSession*>(agent_thread(ctx)->mailbox.session);
    rc = QmeReadWholeItem(ls, READ_WHOLE_ITEM, item->recordNumber, 0, 0, 0, work, 0, &record);
    if (rc || !record) {
      counters->readFailures.fetch_add(1);
      if (!rc) rc = CX_GENERAL_ERROR;  // no record and no error
    }
  }
  if (rc == 0) {
    rc = att_resolve_files(ctx, record, work);
    // An item that carries another host item whole is addressed like the
    // item it carries; an ordinary item has none. A failed reading of the
    // carried addressing is no conversion failure, but not rendered either.
    QmRc carried = rc == 0 ? CxeGetEncapsulatedItem(ctx, &record) : QmRc{0};
    if (carried == CXE_NOT_FOUND) carried = 0;
    if (rc == 0 && carried == 0) {
      c.msg.envelope = record;
      c.msg.message = record;
      rc = SMTPConvertMessage(ctx, item);
    }
    if (rc) counters->conversionFailures.fetch_add(1);
    if (rc == 0) rc = carried;
  }
  if (record) {
    att_delete_files(ctx, record, work);
    QmfFreeField(record);
  }
  c.msg.envelope = nullptr;
  c.msg.message = nullptr;
  return rc ? error_text(ctx, item, rc) : QmRc{0};
}

void MailItemRelease(CxeCtx* ctx, MailItem* item) {
  if (item->workFile[0]) {
    char work[QMIO_PATH_MAX];
    char path[QMIO_PATH_MAX];
    if (CxeGetWorkDir(ctx, work) == 0 && QmioPathModify(path, work, nullptr, item->workFile) == 0)
      (void)QmioDelete(path);  // a file already gone is no loss
    item->workFile[0] = '\0';
  } else if (item->memoryText) {
    _QmmemFree(&item->memoryText);
  }
  item->memoryText = nullptr;
}
