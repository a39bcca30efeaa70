// Reading the gateway's configuration from the host directory. Every value
// the state keeps is a copy of its own, so the directory's records are freed
// right after each read, and a failed load frees what it had taken, which
// lets a re-read in the running process start from a clean state.
#include "engine/config.h"

#include <memory>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qmmem.h"
#include "engine/config_private.h"
#include "engine/log.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/state.h"
#include "tolvane_strings.h"

namespace {

// Fields of the gateway object.
enum : uint16_t {
  F_LOG_LEVEL = 50024,
  F_STATUS_LEVEL = 50030,
  F_DESCRIPTION = 50032,
  F_ID = 50038,
  F_SUMMARY_50043 = 50043,
  F_SUMMARY_50050 = 50050,
  F_SUMMARY_50051 = 50051,
  F_RETRY_LIMIT = 50053,
  F_RETRY_INTERVAL = 50054,
  F_STATS_SPAN = 50055,
  F_IDLE = 50056,
  F_RESTART = 50057,
  F_CORR_DAYS = 50059,
  F_SUMMARY_50063 = 50063,
  F_ZONE = 50088,
  F_FOREIGN_NAMES = 50117,
  F_ACCOUNTING = 50123,
  F_CORRELATION = 50124,
  F_AUTH = 50139,
  F_ADDRESS = 50140,
  F_SUMMARY_50150 = 50150,
  F_SUMMARY_50160 = 50160,
  F_LOG_MAX = 63002,
  F_LOG_DAYS = 63003,
};

// A field of this type carries nothing the gateway reads.
constexpr uint8_t SKIPPED_TYPE = 7;

uint32_t num(const QmfField* f) { return f->value.u; }
// Keeps the low 16 bits, so a directory value of 65537 comes out as 1 and the settings stored
// through it hold 0 to 65535.
uint16_t low16(const QmfField* f) { return static_cast<uint16_t>(f->value.u); }

// Lowers A-Z only: the id names queue directories, and other letters must
// stay as the directory holds them.
void lower_ascii(uint16_t* text) {
  // The size is in bytes and a unit takes two, so a 20-byte block bounds the walk at 10 units even
  // if no 0 unit ends the text. An id "GwA1" becomes "gwa1".
  const size_t units = _QmmmSize(text) / 2;
  for (size_t i = 0; i < units && text[i]; ++i)
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<uint16_t>(text[i] + ('a' - 'A'));
}

// Turns the zone field into the handle in timeZone. It runs after zone_name_of, so the state can
// hold a zone's name while the handle is null.
QmRc zone_of(CxeCtx* ctx, const QmfField* f) {
  CxeConfigState& c = ctx->state->config;
  QmfField* one = nullptr;
  if (QmfAddFieldRef(&one, F_ZONE, f->length, QMDS_T_KEY, 0, f->value.p))
    return config_fail(ctx, STR_NO_DIRECTORY);
  QmHandle zone = nullptr;
  const QmRc rc = QmdsTZToQMDate(one, &zone);
  QmfFreeField(one, 0x400);
  // The old handle is given up once a new one exists. On a failure timeZone is left alone, which
  // after the free at the start of a load means null unless an earlier zone field had set it.
  if (rc == 0) {
    _QmmemFree(&c.timeZone);
    c.timeZone = zone;
    return 0;
  }
  _QmmemFree(&zone);
  config_log(ctx, 4, STR_GATEWAY_READ_FAILED, rc);
  // Only an unknown zone stops the load; the gateway runs on GMT otherwise.
  return rc == QM_DS_BAD_TZ ? CXE_TIME_ZONE_ERROR : 0;
}

// Keeps the zone's name as native text. A value that is not host text gives 0 and leaves the name
// as it was, so take_field still goes on to zone_of with it.
QmRc zone_name_of(CxeCtx* ctx, const QmfField* f) {
  CxeConfigState& c = ctx->state->config;
  if (f->type != QMDS_T_HOST8 && f->type != QMDS_T_HOST16) return 0;
  QmHandle name = nullptr;
  QmRc rc = f->type == QMDS_T_HOST8 ? Qmxlt6ToNative_Hdl(static_cast<const uint8_t*>(f->value.p), &name)
                                    : QmxltW6ToNative_Hdl(static_cast<const uint16_t*>(f->value.p), &name);
  // The old name is still in place here; what the converter may have left in the new handle is
  // freed before the failure is reported.
  if (rc) {
    _QmmemFree(&name);
    return config_fail(ctx, STR_NO_DIRECTORY);
  }
  config_drop(&c.timeZoneName);
  c.timeZoneName = static_cast<char*>(name);
  return 0;
}

// One field of the gateway object into the state: 0 or a failure.
QmRc take_field(CxeCtx* ctx, const QmfField* f, bool* have_id) {
  CxeState* st = ctx->state;
  CxeConfigState& c = st->config;
  CxeLogState& lg = st->log;
  const bool number = f->vkind == QMF_NUM;
  // A value of the wrong kind (a hand-edited directory) is passed over.
  const bool block = f->vkind == QMF_BLOCK && f->value.p;
  // An id without a case gives 0, so unknown fields do not stop a load. When a field comes twice
  // the later value stands: numbers are overwritten, and config_copy drops the block it replaces.
  switch (f->id) {
    case F_LOG_LEVEL:
      // A level marked as given stands over the directory's. Otherwise the one value sets both the
      // screen and the file level.
      if (number && !lg.logLevelGiven) lg.screenLogLevel = lg.fileLogLevel = low16(f);
      return 0;
    case F_STATUS_LEVEL:
      if (number) c.statusLevel = low16(f);
      return 0;
    case F_DESCRIPTION:
      return block ? config_copy(ctx, f, reinterpret_cast<void**>(&c.gatewayDescription)) : 0;
    case F_ID: {
      if (!block) return 0;
      // The copy comes first so that the lowering changes the state's own block and not the
      // directory's record. The flag is set after both, and read_gateway_object fails the load
      // without it.
      if (QmRc rc = config_copy(ctx, f, reinterpret_cast<void**>(&c.gatewayId))) return rc;
      lower_ascii(c.gatewayId);
      *have_id = true;
      return 0;
    }
    case F_SUMMARY_50043:
      if (number) c.field50043 = num(f);
      return 0;
    case F_SUMMARY_50050:
      if (number) c.field50050 = num(f);
      return 0;
    case F_SUMMARY_50051:
      if (number) c.field50051 = num(f);
      return 0;
    case F_RETRY_LIMIT:
      if (number) c.retryLimit = low16(f);
      return 0;
    case F_RETRY_INTERVAL:
      if (number) c.retryInterval = low16(f);
      return 0;
    case F_STATS_SPAN:
      if (number) st->stats.statsWindowSpan = num(f);
      return 0;
    case F_IDLE:
      if (number) c.idleInterval = num(f);
      return 0;
    case F_RESTART:
      if (number) c.restartWanted = num(f);
      return 0;
    case F_CORR_DAYS:
      if (number) c.correlationDays = low16(f);
      return 0;
    case F_SUMMARY_50063:
      return block ? config_copy(ctx, f, &c.field50063) : 0;
    case F_ZONE: {
      if (!block) return 0;
      if (QmRc rc = zone_name_of(ctx, f)) return rc;
      return zone_of(ctx, f);
    }
    case F_FOREIGN_NAMES:
      return block ? config_copy(ctx, f, &c.foreignNames) : 0;
    case F_ACCOUNTING:
      if (number) c.accountingOn = low16(f);
      return 0;
    case F_CORRELATION:
      if (number) c.correlationOn = low16(f);
      return 0;
    case F_AUTH:
      if (number) c.gatewayAuth = num(f);
      return 0;
    case F_ADDRESS:
      return block ? config_copy(ctx, f, reinterpret_cast<void**>(&c.gatewayAddress)) : 0;
    case F_SUMMARY_50150:
      if (number) {
        // Two bits are kept and the rest is lost: 2 is stored as 0 and 1, and 7 as 1 and 1, which
        // cxe_config_summary_field gives back as 3.
        c.field50150Bit0 = num(f) & 1;
        c.field50150Bit1 = (num(f) >> 1) & 1;
      }
      return 0;
    case F_SUMMARY_50160:
      if (number) c.field50160 = low16(f);
      return 0;
    case F_LOG_MAX:
      // 0 in the directory means no limit.
      if (number && !lg.logMaxGiven) lg.logMax = num(f) == 0 ? -1 : static_cast<int32_t>(num(f));
      return 0;
    case F_LOG_DAYS:
      if (number && !lg.logDaysGiven) lg.logDays = low16(f);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

// ---- shared inside the module ----

QmdsAB config_book(CxeCtx* ctx) { return static_cast<QmdsAB>(ctx->addressBook); }

// Logs first, then tells the probe if one is set. The log's own result is ignored, so the probe
// sees the entry even when logging fails.
void config_log(CxeCtx* ctx, uint16_t level, uint32_t entry, QmRc code) {
  CxeState* st = ctx->state;
  (void)CxeLogMsg(ctx, level, cxe_string(st->strings, entry), code);  // the log is the report
  if (st->config.logProbe) st->config.logProbe(ctx, level, entry);
}

// The one-shot read behind the gateway object, the administrators and the domain authority. The
// log gets the directory's own code at the caller's level, while the caller gets
// CXE_DB_READ_ERROR. The list owns the records, so pointers taken from them must not outlive it.
QmRc config_read(CxeCtx* ctx, uint16_t type, uint16_t index, const QmfField* key, const QmfField* wanted,
                 uint16_t level, ConfigList* list, uint32_t* count) {
  QmfRecordList* raw = nullptr;
  *count = 0;
  const QmRc rc = QmdsEntryReadNoIterPrim(config_book(ctx), CXE_DIR_MODE, type, index, key, wanted, &raw, count);
  // Done before the result is looked at, so that records which came along with a failure are freed
  // too.
  list->reset(raw);
  if (rc == 0) return 0;
  config_log(ctx, level, STR_GATEWAY_READ_FAILED, rc);
  return CXE_DB_READ_ERROR;
}

// The code returned is the same for any entry. Callers use it for malformed directory data as well
// as for failed allocations, so the log entry does not tell the two apart.
QmRc config_fail(CxeCtx* ctx, uint32_t entry) {
  config_log(ctx, 4, entry, CXE_OUT_OF_MEMORY);
  return CXE_OUT_OF_MEMORY;
}

QmRc config_copy(CxeCtx* ctx, const QmfField* f, void** target) {
  // Frees the earlier block, so a repeated field does not leak. The target must therefore be null
  // or a block this module owns, and the earlier value is gone even if the copy then fails.
  config_drop(target);
  QmHandle handle = nullptr;
  if (CxeMemDup(target, &handle, f->value.p)) return config_fail(ctx, STR_NO_DIRECTORY);
  return 0;
}

// ---- the steps ----

QmRc get_gateway_name(CxeCtx* ctx, QmfField** gateway_record) {
  CxeState* st = ctx->state;
  CxeConfigState& c = st->config;
  *gateway_record = nullptr;
  // Without a home name there is nothing to look up, so a null or empty one fails before the
  // directory is asked.
  if (!st->paths.homeName || !*st->paths.homeName) return config_fail(ctx, STR_NO_DIRECTORY);
  QmfField* rec = nullptr;
  const QmRc rc = QmdsCxGetName(config_book(ctx), st->paths.homeName, &rec);
  if (rc) {
    config_log(ctx, 4, rc == QM_DS_NO_GATEWAY ? STR_GATEWAY_NOT_IN_DIRECTORY : STR_GATEWAY_NAME_FAILED, rc);
    return CXE_DB_CONTEXT_ERROR;
  }
  // Owns the record through the checks and copies below, so the early returns free it. The caller
  // gets it at the very end, and after a failure sees null.
  ConfigFields hold(rec);
  // The two names are told by position, the first field being the domain and the second the post
  // office; their ids are not checked.
  QmfField* domain = QmfFirstField(rec);
  QmfField* po = domain ? QmfNextField(rec, domain) : nullptr;
  if (!po || domain->vkind != QMF_BLOCK || po->vkind != QMF_BLOCK) return config_fail(ctx, STR_NO_DIRECTORY);
  if (QmRc r = config_copy(ctx, domain, reinterpret_cast<void**>(&c.gatewayDomain))) return r;
  if (QmRc r = config_copy(ctx, po, reinterpret_cast<void**>(&c.gatewayPo))) return r;
  *gateway_record = hold.release();
  return 0;
}

QmRc read_gateway_object(CxeCtx* ctx, QmfField* gateway_record) {
  ConfigList list;
  uint32_t count = 0;
  if (QmRc rc =
          config_read(ctx, CXE_DIR_GATEWAY_TYPE, CXE_DIR_GATEWAY_INDEX, gateway_record, nullptr, 4, &list, &count))
    return rc;
  QmfRecordList* raw = list.get();
  // The record from get_gateway_name is the key and must select a single gateway object; 0 and 2
  // matches are refused alike.
  if (count != 1) {
    config_log(ctx, 4, STR_GATEWAY_RECORD_MISSING, CXE_DB_MISSING_DATA);
    return CXE_DB_MISSING_DATA;
  }
  QmfField* rec = raw ? raw[0].rec : nullptr;
  if (!rec || !QmfFirstField(rec)) return config_fail(ctx, STR_NO_DIRECTORY);
  bool have_id = false;
  QmRc first = 0;
  for (QmfField* f = QmfFirstField(rec); f; f = QmfNextField(rec, f)) {
    if (f->type == SKIPPED_TYPE) continue;
    const QmRc rc = take_field(ctx, f, &have_id);
    if (rc == 0) continue;
    // A description that cannot be copied fails the load, but the walk
    // still takes the settings after it.
    if (f->id == F_DESCRIPTION) {
      if (!first) first = rc;
      continue;
    }
    return rc;
  }
  CxeState* st = ctx->state;
  // Set after the walk because the level field can stand anywhere in the record. A file level of 0
  // turns tracing on and 2 turns it off; a failure that ended the walk early leaves the flag
  // unchanged.
  st->traceOn = st->log.fileLogLevel == 0 ? 1 : 0;
  // Checked ahead of the id, so a failed description copy is what the caller hears of when both
  // went wrong.
  if (first) return first;
  if (!have_id) {
    config_log(ctx, 4, STR_GATEWAY_RECORD_MISSING, CXE_DB_MISSING_DATA);
    return CXE_DB_MISSING_DATA;
  }
  return 0;
}

QmRc load_gateway_config(CxeCtx* ctx) {
  // A load never builds on leftovers of an earlier one.
  free_gateway_config(ctx);
  // The steps return at the first failure and leave what they had stored in the state, half-filled
  // administrators included; the free below takes it back.
  QmRc rc = load_steps(ctx);
  if (rc) free_gateway_config(ctx);
  return rc;
}

uint32_t cxe_config_summary_field(CxeCtx* ctx, uint16_t field) {
  const CxeConfigState& c = ctx->state->config;
  switch (field) {
    case F_SUMMARY_50043:
      return c.field50043;
    case F_SUMMARY_50050:
      return c.field50050;
    case F_SUMMARY_50051:
      return c.field50051;
    case F_SUMMARY_50150:
      return c.field50150Bit0 | uint32_t(c.field50150Bit1) << 1;
    case F_SUMMARY_50160:
      return c.field50160;
    default:
      return 0;
  }
}
