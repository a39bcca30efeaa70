// The week's time slots from the gateway's custom records in the host
// directory ("PROFILE" and "TIMESLOT"), chained from minute 0, and the
// choice of the current slot.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/state.h"
#include "inetconv/agent.h"
#include "services/smtp/sendq.h"

namespace {

// profile_item turns the ids 130 to 132 and 140 to 142 into array positions by subtraction, so
// each of these two runs must stay consecutive and in the order of Profile::numbers.
enum : uint16_t {
  F_CUSTOM_KIND = 50012,
  F_CUSTOM_NAME = 50105,
  ITEM_PROFILE_NAME = 128,
  ITEM_FILES = 130,
  ITEM_KILOBYTES = 131,
  ITEM_AGE_MINUTES = 132,
  ITEM_DIAL_GAP = 140,
  ITEM_IDLE = 141,
  ITEM_REDIAL_MINUTES = 142,
  ITEM_SLOT_PROFILE = 160,
  ITEM_SLOT_START = 161,
  ITEM_SLOT_END = 162,
};
constexpr uint16_t CUSTOM_KIND[] = {'C', 'X', 'S', 'C', 0};
constexpr size_t NAME_MAX_CHARS = 80;
constexpr size_t PROFILE_NUMBER = 8;  // bytes a profile's number text is held in
// Longer text is cut, not refused; the last minute of a week, 10079, needs five characters.
constexpr size_t SLOT_NUMBER = 6;

struct Profile {
  std::string name;
  std::string numbers[6];  // files, kilobytes, age, dial gap, idle, redial
};

struct SlotText {
  std::string profile;
  std::string start, end;
};

// Both deleters let read_records return at any point without leaking what the directory calls
// handed out.
struct ListFree {
  void operator()(QmfRecordList* l) const { QmfFreeRecord(l, 0x400); }
};
struct FieldFree {
  void operator()(QmfField* f) const { QmfFreeField(f, 0x400); }
};

// The text is counted, not NUL-ended: at most room bytes are taken, then the string ends at the
// first NUL among them.
std::string cut(const unsigned char* text, uint16_t length, size_t room) {
  size_t n = std::min<size_t>(length, room);
  std::string s(reinterpret_cast<const char*>(text), n);
  if (const size_t z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

// Empty or non-numeric text gives 0, so a missing threshold reads as 0 and all_thresholds fails
// for its slot.
uint32_t number(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); }

void profile_item(void* user, uint16_t id, const unsigned char* text, uint16_t length) {
  auto* p = static_cast<Profile*>(user);
  switch (id) {
    case ITEM_PROFILE_NAME:
      p->name = cut(text, length, NAME_MAX_CHARS);
      break;
    case ITEM_FILES:
    case ITEM_KILOBYTES:
    case ITEM_AGE_MINUTES:
      p->numbers[id - ITEM_FILES] = cut(text, length, PROFILE_NUMBER);
      break;
    case ITEM_DIAL_GAP:
    case ITEM_IDLE:
    case ITEM_REDIAL_MINUTES:
      // Dial gap, idle and redial fill positions 3 to 5: id 141 gives 3 + 141 - 140 = 4.
      p->numbers[3 + id - ITEM_DIAL_GAP] = cut(text, length, PROFILE_NUMBER);
      break;
    default:
      break;
  }
}

void slot_item(void* user, uint16_t id, const unsigned char* text, uint16_t length) {
  auto* s = static_cast<SlotText*>(user);
  switch (id) {
    case ITEM_SLOT_PROFILE:
      s->profile = cut(text, length, NAME_MAX_CHARS);
      break;
    case ITEM_SLOT_START:
      s->start = cut(text, length, SLOT_NUMBER);
      break;
    case ITEM_SLOT_END:
      s->end = cut(text, length, SLOT_NUMBER);
      break;
    default:
      break;
  }
}

// The records of one name: false on a read failure.
bool read_records(CxeCtx* ctx, const char* name, void (*item)(void*, uint16_t, const unsigned char*, uint16_t),
                  std::vector<Profile>* profiles, std::vector<SlotText>* slots) {
  CxeState* s = ctx->state;
  const uint16_t* domain = s->config.gatewayDomain;
  const uint16_t* po = s->config.gatewayPo;
  if (!domain || !po) return false;
  if (!ctx->addressBook && CxeOpenAddressBook(ctx)) return false;
  QmfField* raw_key = nullptr;
  // The chain stops at the first field that fails. The key goes to its owner before built is
  // tested, so a partly built key is freed too.
  const bool built =
      !QmfAddFieldCopy(&raw_key, F_CUSTOM_KIND, sizeof CUSTOM_KIND, QMDS_T_KEY, 0, CUSTOM_KIND) &&
      !QmfAddFieldCopy(&raw_key, QMDS_F_DOMAIN, static_cast<uint16_t>(QmWS6StrLen(domain) + 2), QMDS_T_KEY, 0,
                       domain) &&
      !QmfAddFieldCopy(&raw_key, QMDS_F_PO, static_cast<uint16_t>(QmWS6StrLen(po) + 2), QMDS_T_KEY, 0, po) &&
      !QmfAddFieldCopy(&raw_key, F_CUSTOM_NAME, static_cast<uint16_t>(std::strlen(name) + 1), QMDS_T_KEY, 0, name);
  std::unique_ptr<QmfField, FieldFree> key(raw_key);
  if (!built) return false;
  QmfRecordList* raw = nullptr;
  uint32_t count = 0;
  const QmRc rc = QmdsCustomRecRead(static_cast<QmdsAB>(ctx->addressBook), key.get(), 0, &raw, &count);
  // Owned before rc is looked at, so a list returned along with an error is still freed.
  std::unique_ptr<QmfRecordList, ListFree> list(raw);
  if (rc) return false;
  for (uint32_t i = 0; raw && i < count && raw[i].kind; ++i) {
    const QmfField* items = raw[i].rec ? QmfLocateField(QMDS_F_CUSTOM_ITEMS, raw[i].rec) : nullptr;
    if (!items || !items->value.p) continue;
    void* user = nullptr;
    // Callers pass exactly one of the two vectors. The pointer into it holds only until the next
    // emplace_back, which is long enough for the one schedule_items call below.
    if (profiles) {
      profiles->emplace_back();
      user = &profiles->back();
    } else {
      slots->emplace_back();
      user = &slots->back();
    }
    if (!schedule_items(static_cast<const unsigned char*>(items->value.p), items->length, item, user))
      return false;
  }
  return true;
}

// One slot covering every minute, with no hold. If the allocation fails the chain stays null,
// which ScheduleLoad reports as QM_NO_MEMORY.
void use_default(SendQueueState* q) {
  schedule_free(q);
  void* block = nullptr;
  if (_QmmemCallocLocked(sizeof(TimeSlot), &q->slotMemory, &block)) return;
  auto* slot = static_cast<TimeSlot*>(block);
  *slot = TimeSlot{0, 0xFFFFFFFF, nullptr, 0, 0, 0, 0, 120, 120};
  q->slotChain = slot;
  q->currentSlot = slot;
  q->holdActive = 0;
}

bool all_thresholds(const TimeSlot* s) { return s->fileCount && s->bytes && s->ageSeconds; }

}  // namespace

// Each item is a two-byte id, a two-byte length and the text: id 161 with "480" takes 7 bytes, so
// the next item may be unaligned, hence memcpy. The list ends at id 0 or exactly at size; anything
// cut short is false, though earlier items have already reached the callback.
bool schedule_items(const unsigned char* data, uint32_t size,
                    void (*item)(void* user, uint16_t id, const unsigned char* text, uint16_t length),
                    void* user) {
  uint32_t at = 0;
  while (at + 2 <= size) {
    uint16_t id = 0, length = 0;
    std::memcpy(&id, data + at, 2);
    if (id == 0) return true;
    if (at + 4 > size) return false;
    std::memcpy(&length, data + at + 2, 2);
    // Summed in 64 bits so that a large offset cannot wrap past the check.
    if (static_cast<uint64_t>(at) + 4 + length > size) return false;
    item(user, id, data + at + 4, length);
    at += 4 + length;
  }
  return at == size;
}

// The slots live in slotMemory, so both pointers into it are cleared with it.
void schedule_free(SendQueueState* q) {
  _QmmemFree(&q->slotMemory);
  q->slotChain = nullptr;
  q->currentSlot = nullptr;
}

// A failed read or an unusable schedule is no error here: the default slot takes over and 0 is
// returned.
QmRc ScheduleLoad(CxeCtx* ctx) {
  SendQueueState* q = &agent_record(ctx)->sendQueue;
  schedule_free(q);
  std::vector<Profile> profiles;
  std::vector<SlotText> texts;
  bool ok = read_records(ctx, "PROFILE", profile_item, &profiles, nullptr) &&
            read_records(ctx, "TIMESLOT", slot_item, nullptr, &texts);
  std::vector<TimeSlot> slots;
  for (size_t i = 0; ok && i < texts.size(); ++i) {
    const Profile* p = nullptr;
    // No break: of several profiles with the same name, the last one read wins.
    for (const Profile& c : profiles)
      if (c.name == texts[i].profile) p = &c;  // compared with case
    if (!p) {
      ok = false;  // a slot without its profile: none of the slots are used
      break;
    }
    TimeSlot t{};
    t.start = number(texts[i].start);
    t.end = number(texts[i].end);
    t.fileCount = number(p->numbers[0]);
    // Kilobytes become bytes and minutes become seconds: "50" gives 51200 bytes, an age of "10"
    // gives 600 seconds. The dial gap and idle time are taken as seconds already.
    t.bytes = number(p->numbers[1]) * 1024;
    t.ageSeconds = number(p->numbers[2]) * 60;
    t.dialGapSeconds = number(p->numbers[3]);
    t.idleSeconds = number(p->numbers[4]);
    t.redialSeconds = number(p->numbers[5]) * 60;
    slots.push_back(t);
  }
  // The chain from minute 0, each slot joining it at most once: a cycle in
  // the directory's data ends the chain instead of looping.
  std::vector<size_t> chain;
  // A slot follows only when its start equals the previous end. With 0-480, 480-900 and 1000-1200
  // the chain is the first two; the third is dropped because nothing starts at 900. Without a slot
  // at minute 0 the chain is empty.
  std::vector<bool> used(slots.size(), false);
  if (ok) {
    uint32_t want = 0;
    for (;;) {
      size_t found = slots.size();
      for (size_t i = 0; i < slots.size(); ++i)
        if (!used[i] && slots[i].start == want) {
          found = i;
          break;
        }
      if (found == slots.size()) break;
      used[found] = true;
      chain.push_back(found);
      want = slots[found].end;
    }
  }
  if (chain.empty()) {
    use_default(q);
    return q->slotChain ? 0 : QM_NO_MEMORY;
  }
  void* block = nullptr;
  // One block holds the whole chain, so a single free releases it and next points within it.
  if (_QmmemCallocLocked(chain.size() * sizeof(TimeSlot), &q->slotMemory, &block)) return QM_NO_MEMORY;
  auto* out = static_cast<TimeSlot*>(block);
  for (size_t i = 0; i < chain.size(); ++i) {
    out[i] = slots[chain[i]];
    out[i].next = i + 1 < chain.size() ? &out[i + 1] : nullptr;
  }
  q->slotChain = out;
  q->currentSlot = nullptr;
  ScheduleSelectSlot(q);
  // The selection leaves null when no slot covers the present minute, for example a chain ending
  // at 900 at minute 1000; the default then replaces the whole chain.
  if (!q->currentSlot.load()) use_default(q);
  return q->slotChain ? 0 : QM_NO_MEMORY;
}

// Walks on from the current slot, so an unchanged slot is found at the first look. Both ends are
// inclusive: at minute 480 a current slot 0-480 is kept. When the week restarts, a current slot
// 9000-10080 at minute 10 starts too late, and the walk returns to the head of the chain.
void ScheduleSelectSlot(SendQueueState* q) {
  if (!q->slotChain) return;
  QmdDate now{};
  QmdGetLocalTime(&now);
  const uint32_t minute = now.weekday * 1440u + now.hour * 60u + now.minute;
  TimeSlot* s = q->currentSlot.load() ? q->currentSlot.load() : q->slotChain;
  int returns = 0;
  for (;;) {
    if (!s) {
      // Both ways back to the head share this count; after two returns the search gives up, so a
      // minute in no slot cannot loop forever.
      if (returns++ >= 2) break;
      s = q->slotChain;
      continue;
    }
    q->holdActive = all_thresholds(s) ? 1 : 0;
    if (s->end < minute) {
      s = s->next;
      continue;
    }
    if (s->start <= minute) break;
    if (returns++ >= 2) {
      s = nullptr;
      break;
    }
    s = q->slotChain;
  }
  // Without a match the previous choice stays, which is null right after a load.
  if (s) q->currentSlot = s;
}
