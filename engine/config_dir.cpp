// The configuration's further reads: administrators, the administration
// domain and its authority, the gateway program's block and custom records,
// the order of the load, and the freeing of all of it.
#include <cstring>
#include <memory>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/config_private.h"
#include "engine/result.h"
#include "engine/state.h"
#include "tolvane_strings.h"

namespace {

enum : uint16_t {
  F_ADMIN_LEVEL = 50154,
  F_ADMIN_DOMAIN = 50005,
  F_ADMIN_PO = 50006,
  F_ADMIN_USER = 50007,
  F_DOMAIN_TYPE = 50161,
  F_CUSTOM_KIND = 50012,
  F_CUSTOM_NAME = 50105,
  F_DOMAIN_AUTH = 50139,
};

// The custom record's kind "CXSC" (host 16-bit, ended) and name "CONFIG1".
constexpr uint16_t CUSTOM_KIND[] = {'C', 'X', 'S', 'C', 0};
constexpr char CUSTOM_NAME[] = "CONFIG1";

// Lets a unique_ptr own the read cursor, so that it is destroyed on whichever return leaves
// read_task_domain.
struct CursorFree {
  void operator()(QmdsCursor* c) const { QmfCursorDestroy(c); }
};

// A copy of a host 16-bit text as a key field of type 28.
QmRc add_text_key(QmfField** key, uint16_t id, const uint16_t* text) {
  // The added 2 is for the 16-bit 0 unit that ends the text, so the key carries its end mark.
  return QmfAddFieldCopy(key, id, static_cast<uint16_t>(QmWS6StrLen(text) + 2), QMDS_T_KEY, 0, text);
}

// Fills one list item from an administrator record. In the switch, continue moves on to the next
// field, while break leads to the shared text copy below. The item's text pointers must be null or
// owned beforehand, since config_copy drops what they hold.
QmRc fill_admin(CxeCtx* ctx, CxeAdminItem* item, const QmfField* rec) {
  for (const QmfField* f = QmfFirstField(const_cast<QmfField*>(rec)); f;
       f = QmfNextField(const_cast<QmfField*>(rec), const_cast<QmfField*>(f))) {
    uint16_t** text = nullptr;
    switch (f->id) {
      case F_ADMIN_LEVEL:
        if (f->vkind == QMF_NUM) item->level = static_cast<uint16_t>(f->value.u);
        continue;
      case F_ADMIN_DOMAIN:
        text = &item->domain;
        break;
      case F_ADMIN_PO:
        text = &item->po;
        break;
      case F_ADMIN_USER:
        text = &item->user;
        break;
      default:
        continue;
    }
    if (f->vkind != QMF_BLOCK || !f->value.p) continue;
    if (QmRc rc = config_copy(ctx, f, reinterpret_cast<void**>(text))) return rc;
  }
  return 0;
}

}  // namespace

QmRc read_gateway_list(CxeCtx* ctx, QmfField* gateway_record) {
  CxeConfigState& c = ctx->state->config;
  ConfigList list;
  uint32_t count = 0;
  if (QmRc rc =
          config_read(ctx, CXE_DIR_ADMIN_TYPE, CXE_DIR_ADMIN_INDEX, gateway_record, nullptr, 4, &list, &count))
    return rc;
  QmfRecordList* raw = list.get();
  // A record of kind 0 ends the array even if count is higher.
  for (uint32_t i = 0; raw && i < count && raw[i].kind; ++i) {
    // The list is made for the first record found, so a gateway without administrators keeps a
    // null adminList, which free_gateway_config allows for.
    if (!c.adminList && QmlstCreate(&c.adminList, sizeof(CxeAdminItem))) return config_fail(ctx, STR_NO_DIRECTORY);
    void* slot = nullptr;
    if (QmlstAppend(c.adminList, &slot)) return config_fail(ctx, STR_NO_DIRECTORY);
    auto* item = static_cast<CxeAdminItem*>(slot);
    const QmRc rc = raw[i].rec ? fill_admin(ctx, item, raw[i].rec) : 0;
    // Released before the result is checked, so both outcomes give the item back. A half-filled
    // item stays in the list, where free_gateway_config finds its texts.
    QmlstRelease(c.adminList, item);
    if (rc) return rc;
  }
  return 0;
}

QmRc read_task_domain(CxeCtx* ctx, uint16_t** name) {
  *name = nullptr;
  // Names the two fields the search needs, the type to test and the domain name to copy.
  QmfField* wanted = nullptr;
  if (QmfAddFieldNum(&wanted, F_DOMAIN_TYPE, QMDS_T_KEY, 0, 0) ||
      QmfAddFieldNum(&wanted, QMDS_F_DOMAIN, QMDS_T_KEY, 0, 0)) {
    QmfFreeField(wanted, 0x400);
    return config_fail(ctx, STR_NO_DIRECTORY);
  }
  ConfigFields hold_wanted(wanted);
  QmdsCursor* raw_cursor = nullptr;
  std::unique_ptr<QmdsCursor, CursorFree> cursor;
  for (;;) {
    QmfRecordList* raw = nullptr;
    uint32_t count = 0;
    const QmRc rc = QmdsEntryReadPrim(config_book(ctx), CXE_DIR_MODE, CXE_DIR_DOMAIN_TYPE, CXE_DIR_DOMAIN_INDEX,
                                      nullptr, wanted, CXE_DIR_DOMAIN_BATCH, &raw_cursor, &raw, &count);
    // The first read supplies the cursor and later reads go on from it, so it is taken into
    // ownership once and lives across the batches.
    if (raw_cursor && !cursor) cursor.reset(raw_cursor);
    // Each batch is freed at the end of its pass. With full batches of 25, the 30th domain is
    // found at i = 4 of the second pass.
    ConfigList list(raw);
    // The index ends with its last batch; a read after it brings nothing.
    if ((rc && rc != QM_DS_END_OF_INDEX) || !raw || count == 0) {
      config_log(ctx, 4, STR_GATEWAY_RECORD_MISSING, CXE_DB_MISSING_DATA);
      return CXE_DB_MISSING_DATA;
    }
    for (uint32_t i = 0; i < count && raw[i].kind; ++i) {
      const QmfField* type = raw[i].rec ? QmfLocateField(F_DOMAIN_TYPE, raw[i].rec) : nullptr;
      // Domains of another type, and those without a numeric type field, are passed over. A match
      // without a usable name is passed over as well, and the search goes on.
      if (!type || type->vkind != QMF_NUM || type->value.u != CXE_DIR_TASK_DOMAIN_TYPE) continue;
      const QmfField* domain = QmfLocateField(QMDS_F_DOMAIN, raw[i].rec);
      if (!domain || domain->vkind != QMF_BLOCK || !domain->value.p) continue;
      // The name is copied before the batch that holds it is freed, and the first match ends the
      // search.
      return config_copy(ctx, domain, reinterpret_cast<void**>(name));
    }
  }
}

QmRc get_domain_auth(CxeCtx* ctx, const uint16_t* domain_name, uint32_t* value) {
  QmfField* key = nullptr;
  QmfField* wanted = nullptr;
  // The tests stop at the first failure, so either list may still be null when both are freed
  // below. A null name is refused before its length is taken.
  if (!domain_name || add_text_key(&key, QMDS_F_DOMAIN, domain_name) ||
      QmfAddFieldNum(&wanted, F_DOMAIN_AUTH, QMDS_T_KEY, 0, 0)) {
    QmfFreeField(key, 0x400);
    QmfFreeField(wanted, 0x400);
    return config_fail(ctx, STR_NO_DIRECTORY);
  }
  ConfigFields hold_key(key), hold_wanted(wanted);
  ConfigList list;
  uint32_t count = 0;
  // Failures here are logged at level 2, where the other reads use 4, yet load_steps still stops
  // on them.
  if (QmRc rc = config_read(ctx, CXE_DIR_DOMAIN_TYPE, CXE_DIR_DOMAIN_INDEX, key, wanted, 2, &list, &count))
    return rc;
  QmfRecordList* raw = list.get();
  if (count != 1 || !raw) {
    config_log(ctx, 2, STR_GATEWAY_RECORD_MISSING, CXE_DB_MISSING_DATA);
    return CXE_DB_MISSING_DATA;
  }
  const QmfField* auth = raw[0].rec ? QmfLocateField(F_DOMAIN_AUTH, raw[0].rec) : nullptr;
  *value = auth && auth->vkind == QMF_NUM ? auth->value.u : 0;
  return 0;
}

QmRc read_custom_config(CxeCtx* ctx, QmfField* key_record) {
  CxeState* st = ctx->state;
  QmfRecordList* raw = nullptr;
  uint32_t count = 0;
  const QmRc read = QmdsCustomRecRead(config_book(ctx), key_record, 0, &raw, &count);
  ConfigList list(raw);
  // load_steps stops on CXE_OUT_OF_MEMORY alone, so what must end the load is turned into that
  // code, and other directory codes are handed back as they are.
  if (read == QM_DS_CUSTOM_FAIL) return CXE_OUT_OF_MEMORY;
  if (read) return read;
  if (!raw || count == 0) return CXE_DB_MISSING_DATA;
  QmRc result = 0;
  for (uint32_t i = 0; i < count && raw[i].kind; ++i) {
    QmfField* rec = raw[i].rec;
    if (!rec || !QmfFirstField(rec)) return CXE_OUT_OF_MEMORY;
    const QmfField* items = QmfLocateField(QMDS_F_CUSTOM_ITEMS, rec);
    if (!items) {
      // A record without items does not keep later ones from the gateway program, but the result
      // stays CXE_DB_MISSING_DATA even if those are accepted.
      result = CXE_DB_MISSING_DATA;
      continue;
    }
    // The items belong to the list and are freed on return, so ConfigRecord must copy what it
    // wants to keep.
    if (st->desc.ConfigRecord(items, st->agentConfig)) return CXE_OUT_OF_MEMORY;
  }
  return result;
}

// The order matters. The gateway record is the key of the next two reads, the task domain must be
// known before its authority is read, and the domain and post office stored by the first step go
// into the custom key. load_gateway_config does the clearing before and after.
QmRc load_steps(CxeCtx* ctx) {
  CxeState* st = ctx->state;
  CxeConfigState& c = st->config;
  QmfField* raw_gateway = nullptr;
  if (QmRc rc = get_gateway_name(ctx, &raw_gateway)) return rc;
  ConfigFields gateway(raw_gateway);
  if (QmRc rc = read_gateway_object(ctx, gateway.get())) return rc;
  if (QmRc rc = read_gateway_list(ctx, gateway.get())) return rc;
  if (QmRc rc = read_task_domain(ctx, &c.taskDomain)) return rc;
  if (QmRc rc = get_domain_auth(ctx, c.taskDomain, &c.domainAuth)) return rc;
  // With a block size of 0 there is no block and no ConfigInit, and ConfigRecord is then handed a
  // null pointer.
  if (const uint16_t size = st->desc.configBlockSize) {
    if (_QmmemCallocLocked(size, &st->agentConfigHandle, &st->agentConfig)) {
      // free_gateway_config goes by this pointer, so null keeps it from calling ConfigFree for a
      // block that was never made.
      st->agentConfig = nullptr;
      return config_fail(ctx, STR_NO_DIRECTORY);
    }
    // The block stays in the state when ConfigInit refuses, so the cleanup still calls ConfigFree
    // on it; the program's ConfigFree must cope with an unfinished block.
    if (st->desc.ConfigInit(ctx, st->agentConfig)) return config_fail(ctx, STR_NO_DIRECTORY);
  }
  QmfField* key = nullptr;
  // Sizes are in bytes with the end mark: 10 for the five 16-bit units of the kind, 8 for the
  // name. A failure part way frees the fields added so far.
  if (QmfAddFieldCopy(&key, F_CUSTOM_KIND, sizeof CUSTOM_KIND, QMDS_T_KEY, 0, CUSTOM_KIND) ||
      add_text_key(&key, QMDS_F_DOMAIN, c.gatewayDomain) || add_text_key(&key, QMDS_F_PO, c.gatewayPo) ||
      QmfAddFieldCopy(&key, F_CUSTOM_NAME, sizeof CUSTOM_NAME, QMDS_T_KEY, 0, CUSTOM_NAME)) {
    QmfFreeField(key, 0x400);
    return config_fail(ctx, STR_NO_DIRECTORY);
  }
  ConfigFields hold_key(key);
  // Only a refused or unusable record stops the load; no custom record at
  // all is an ordinary gateway without its own settings.
  if (read_custom_config(ctx, key) == CXE_OUT_OF_MEMORY) return config_fail(ctx, STR_NO_DIRECTORY);
  return 0;
}

// Can run on a state that is already empty, as it does at the start of a first load, provided the
// pointers began as null.
void free_gateway_config(CxeCtx* ctx) {
  CxeState* st = ctx->state;
  CxeConfigState& c = st->config;
  config_drop(&c.gatewayDomain);
  config_drop(&c.gatewayPo);
  config_drop(&c.gatewayDescription);
  config_drop(&c.gatewayId);
  config_drop(&c.gatewayAddress);
  config_drop(&c.field50063);
  config_drop(&c.foreignNames);
  config_drop(&c.taskDomain);
  config_drop(&c.timeZoneName);
  _QmmemFree(&c.timeZone);
  if (c.adminList) {
    for (void* p = QmlstFirst(c.adminList); p;) {
      auto* item = static_cast<CxeAdminItem*>(p);
      config_drop(&item->domain);
      config_drop(&item->po);
      config_drop(&item->user);
      // The next item is fetched while this one is still held, because the step needs the current
      // item. The texts go first, as the list knows nothing of the blocks its items point to.
      void* next = QmlstNext(c.adminList, p);
      QmlstRelease(c.adminList, p);
      p = next;
    }
    QmlstDestroy(&c.adminList);
  }
  // ConfigFree needs the block, so it runs before the memory goes. Clearing the pointer afterwards
  // keeps a second call from freeing it again.
  if (st->agentConfig) {
    (void)st->desc.ConfigFree(st->agentConfig);  // the block goes whatever the program says
    _QmmemFree(&st->agentConfigHandle);
    st->agentConfig = nullptr;
  }
}

void free_gateway_strings(CxeCtx* ctx) {
  CxeState* st = ctx->state;
  for (char** p : {&st->paths.workDir, &st->log.logPath, &st->paths.logDir, &st->paths.homeDir,
                   &st->paths.homeName, &st->paths.correlationDir})
    config_drop(p);
}
