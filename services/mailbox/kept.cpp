// Renderings kept across the sessions of the process. A rendering is kept
// under the item's stamp from the store, which changes with anything the
// rendering reads from the host, and under the session's MIME choice, so a
// kept rendering is always the bytes a new one would be (but for the time
// of a Received line or a boundary, which stay those of the first). The
// least recently used go first once the bound is reached.
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "inetconv/agent.h"
#include "services/mailbox/mailbox.h"

namespace {

struct Kept {
  uint32_t mimeFlag;
  std::string bytes;
};

struct Entry {
  std::vector<Kept> renderings;  // one per MIME choice
  std::list<std::string>::iterator use;
};

struct KeptCache {
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;  // by stamp
  std::list<std::string> uses;                     // stamps, most recent first
  size_t bytes = 0;

  void drop(std::unordered_map<std::string, Entry>::iterator it) {
    for (const Kept& k : it->second.renderings) bytes -= k.bytes.size();
    uses.erase(it->second.use);
    entries.erase(it);
  }
};

KeptCache& kept() {
  static KeptCache cache;
  return cache;
}

QmeLoginSession* session_of(CxeCtx* ctx) {
  return static_cast<QmeLoginSession*>(agent_thread(ctx)->mailbox.session);
}

// The item's stamp, or empty when the store cannot tell (nothing is kept).
std::string stamp_of(CxeCtx* ctx, uint32_t recno) {
  QmeLoginSession* ls = session_of(ctx);
  if (!ls) return {};
  QmHandle block = nullptr;
  uint32_t length = 0;
  if (QmeItemStamp(ls, recno, &block, &length) != 0) return {};
  std::string stamp(static_cast<const char*>(block), length);
  _QmmemFree(&block);
  return stamp;
}

// A kept rendering copied into the item's memory text: false when none.
bool take_kept(const std::string& stamp, uint32_t mime_flag, MailItem* item) {
  KeptCache& c = kept();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(stamp);
  if (it == c.entries.end()) return false;
  for (const Kept& k : it->second.renderings) {
    if (k.mimeFlag != mime_flag) continue;
    QmHandle handle = nullptr;
    void* block = nullptr;
    if (_QmmemAllocLocked(k.bytes.size() + 1, &handle, &block) != 0) return false;
    std::memcpy(block, k.bytes.data(), k.bytes.size());
    static_cast<char*>(block)[k.bytes.size()] = '\0';
    item->memoryText = handle;
    item->renderedSize = static_cast<uint32_t>(k.bytes.size());
    item->workFile[0] = '\0';
    c.uses.splice(c.uses.begin(), c.uses, it->second.use);
    return true;
  }
  return false;
}

void keep(const std::string& stamp, uint32_t mime_flag, const MailItem* item) {
  const size_t n = item->renderedSize;
  if (n > MAIL_KEPT_ITEM_MAX) return;
  KeptCache& c = kept();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(stamp);
  if (it == c.entries.end()) {
    c.uses.push_front(stamp);
    it = c.entries.emplace(stamp, Entry{{}, c.uses.begin()}).first;
  }
  for (const Kept& k : it->second.renderings)
    if (k.mimeFlag == mime_flag) return;  // another session kept it first
  it->second.renderings.push_back({mime_flag, std::string(static_cast<const char*>(item->memoryText), n)});
  c.bytes += n;
  while (c.bytes > MAIL_KEPT_BYTES && !c.uses.empty()) c.drop(c.entries.find(c.uses.back()));
}

}  // namespace

QmRc MailItemRenderKept(CxeCtx* ctx, MailItem* item, MailServiceCounters* counters) {
  if (item->workFile[0] || item->memoryText) return 0;
  const std::string stamp = stamp_of(ctx, item->recordNumber);
  const uint32_t mime_flag = agent_thread(ctx)->mimeFlag;
  if (!stamp.empty() && take_kept(stamp, mime_flag, item)) return 0;
  const QmRc rc = MailItemRender(ctx, item, counters);
  // Only a rendering in memory is kept (one in a work file is large), and
  // only when the item did not change while it was made.
  if (rc == 0 && !stamp.empty() && !item->errorText && item->memoryText && !item->workFile[0] &&
      stamp_of(ctx, item->recordNumber) == stamp)
    keep(stamp, mime_flag, item);
  return rc;
}

void MailItemForgetKept(CxeCtx* ctx, const uint32_t* recnos, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string stamp = stamp_of(ctx, recnos[i]);
    if (stamp.empty()) continue;
    KeptCache& c = kept();
    std::lock_guard lock(c.mu);
    if (auto it = c.entries.find(stamp); it != c.entries.end()) c.drop(it);
  }
}
