// The set file: a 26-byte host file prefix and tagged items, the engine's
// first and the gateway program's after them. The walk over a read file is
// bounded by its 1024 bytes at every step, so a damaged file only loses its
// items; the file is written to a temporary name and renamed over the old
// one, so a crash leaves the old or the new file, never a torn one.
#include <atomic>
#include <cstring>
#include <mutex>

#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/file_bytes.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/stats_private.h"

namespace {

constexpr unsigned char SET_FILE_TYPE = 18;
constexpr uint16_t SET_TAG_END = 0;
constexpr uint16_t SET_TAG_SNMP_MINUTES = 0x8007;
constexpr uint32_t SET_ITEM_HEAD = 4;  // 16-bit tag, 16-bit length

// One engine item: its tag, its width and where the state keeps it.
struct SetItem {
  uint16_t tag;
  uint16_t width;
  void* (*field)(CxeSetItems& s);
};

template <auto Member>
void* member(CxeSetItems& s) {
  return &(s.*Member);
}

constexpr SetItem SET_ITEMS[] = {
    {0x8000, 2, member<&CxeSetItems::setItem8000>},      {0x8001, 1, member<&CxeSetItems::lastDayEnd>},
    {0x8002, 4, member<&CxeSetItems::msgCounter>},       {0x8003, 2, member<&CxeSetItems::savedColourScheme>},
    {0x8005, 4, member<&CxeSetItems::logEndPos>},        {0x8006, 4, member<&CxeSetItems::uniqueCounter>},
    {0x8007, 4, member<&CxeSetItems::snmpCheckMinutes>}, {0x8008, 4, member<&CxeSetItems::outQueueThreshold>},
    {0x8009, 4, member<&CxeSetItems::inQueueThreshold>}, {0x800A, 4, member<&CxeSetItems::holdThreshold>},
    {0x800B, 4, member<&CxeSetItems::probThreshold>},    {0x800C, 4, member<&CxeSetItems::sizeInThreshold>},
    {0x800D, 4, member<&CxeSetItems::sizeOutThreshold>},
};

const SetItem* set_item(uint16_t tag) {
  for (const SetItem& i : SET_ITEMS)
    if (i.tag == tag) return &i;
  return nullptr;
}

// Little-endian bytes of a field of 1, 2 or 4 bytes and back.
void put_value(unsigned char* p, const void* field, uint16_t width) {
  uint32_t v = 0;
  switch (width) {
    case 1:
      v = *static_cast<const uint8_t*>(field);
      break;
    case 2:
      v = *static_cast<const uint16_t*>(field);
      break;
    default:
      // Counters that other threads take; a plain read would race with them.
      v = std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(const_cast<void*>(field))).load();
      break;
  }
  for (uint16_t i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void get_value(const unsigned char* p, void* field, uint16_t width) {
  uint32_t v = 0;
  for (uint16_t i = 0; i < width; ++i) v |= uint32_t(p[i]) << (8 * i);
  switch (width) {
    case 1:
      *static_cast<uint8_t*>(field) = static_cast<uint8_t>(v);
      break;
    case 2:
      *static_cast<uint16_t*>(field) = static_cast<uint16_t>(v);
      break;
    default:
      std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(field)).store(v);
      break;
  }
}

bool prefix_ok(const unsigned char* b) {
  // A reader takes minor versions 0 and 1.
  return b[0] == 0xFF && std::memcmp(b + 1, "QMC", 3) == 0 && b[8] == CXE_FILE_PRODUCT && b[9] == SET_FILE_TYPE &&
         b[10] == CXE_FILE_MAJOR && b[11] <= CXE_FILE_MINOR;
}

void apply_item(CxeState* st, uint16_t tag, uint16_t length, const unsigned char* value) {
  const SetItem* item = tag == 0x8004 ? nullptr : set_item(tag);
  if (!item) {
    st->desc.StatsLoad(st->agentStats, tag, length, value);
    return;
  }
  // An engine item of another width is damage: its bytes are not trusted.
  if (length != item->width) return;
  get_value(value, item->field(st->stats.set), item->width);
  if (tag != SET_TAG_SNMP_MINUTES) return;
  uint32_t& minutes = st->stats.set.snmpCheckMinutes;
  if (minutes == 0) minutes = 1;
  st->nextSnmpCheck += int64_t(minutes) * 60;
}

// The 1024 bytes of the set file: the engine's items, then the gateway
// program's, then the end tag.
void set_file_build(CxeState* st, unsigned char* b) {
  cxe_put_file_prefix(b, SET_FILE_TYPE);
  uint32_t at = CXE_SET_FIRST_ITEM;
  for (const SetItem& i : SET_ITEMS) {
    cxe_put16(b + at, i.tag);
    cxe_put16(b + at + 2, i.width);
    put_value(b + at + SET_ITEM_HEAD, i.field(st->stats.set), i.width);
    at += SET_ITEM_HEAD + i.width;
  }
  uint16_t room = static_cast<uint16_t>(CXE_SET_FILE_SIZE - at - 2);
  st->desc.StatsSave(st->agentStats, b + at, &room);
  cxe_put16(b + CXE_SET_FILE_SIZE - 2, SET_TAG_END);  // whatever the slot did, the walk ends here
}

}  // namespace

QmRc CxeStatsInit(CxeCtx* ctx) {
  CxeState* st = ctx->state;
  st->stats.set = CxeSetItems{};
  st->stats.set.snmpCheckMinutes = 10;
  const uint16_t size = st->desc.statsBlockSize;
  if (!size) return 0;
  if (st->agentStats) {
    std::memset(st->agentStats, 0, _QmmmSize(st->agentStats));
    return 0;
  }
  if (_QmmemCallocLocked(size, &st->agentStatsHandle, &st->agentStats)) {
    st->agentStats = nullptr;
    return CXE_OUT_OF_MEMORY;
  }
  return 0;
}

void CxeStatsFree(CxeCtx* ctx) {
  CxeState* st = ctx->state;
  if (!st->agentStats) return;
  st->desc.StatsFree(st->agentStats);
  _QmmemFree(&st->agentStatsHandle);
  st->agentStats = nullptr;
}

void CxeSetFileLoad(CxeCtx* ctx) {
  CxeState* st = ctx->state;
  const char* path = st->paths.setPath;
  if (!path || !*path) return;
  unsigned char b[CXE_SET_FILE_SIZE];
  QmioFile file{};
  if (QmioOpen(path, 0x001, &file)) return;
  uint32_t got = 0;
  const QmRc rc = QmioRead(&file, 0, CXE_SET_FILE_SIZE, b, &got);
  (void)QmioClose(&file);  // read-only: nothing to lose
  if (rc || got != CXE_SET_FILE_SIZE || !prefix_ok(b)) return;
  uint32_t at = cxe_get32(b + 4);
  // Bounds are tested before any sum, so `at` never wraps.
  while (at <= CXE_SET_FILE_SIZE - 2) {
    const uint16_t tag = cxe_get16(b + at);
    if (tag == SET_TAG_END || at > CXE_SET_FILE_SIZE - SET_ITEM_HEAD) return;
    const uint16_t length = cxe_get16(b + at + 2);
    if (length > CXE_SET_FILE_SIZE - SET_ITEM_HEAD - at) return;
    apply_item(st, tag, length, b + at + SET_ITEM_HEAD);
    at += SET_ITEM_HEAD + length;
  }
}

QmRc CxeSetFileSave(CxeCtx* ctx) {
  CxeState* st = ctx->state;
  std::lock_guard hold(st->stats.setFileLock);
  unsigned char b[CXE_SET_FILE_SIZE] = {};
  {
    StatsLock lock(ctx);
    set_file_build(st, b);
  }
  const char* path = st->paths.setPath;
  if (!path || !*path) return 0;
  return cxenv_file_replace(path, b, sizeof b);
}
