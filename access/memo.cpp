// The SMTP checks' memo of store reads, checked against the store's change
// stamp. Kept items are flat copies (texts as byte strings); a hit hands out
// copies in host blocks made from them, as a read of the store would.
#include "access/memo.h"

#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "access/members.h"
#include "engine/result.h"

namespace {

// Kept entries of one kind; beyond this the kind starts again empty, so a
// stream of new senders cannot grow the memo without end.
constexpr size_t MEMO_ENTRIES_MAX = 4096;

// A text with its terminator, or none.
struct HeldText {
  // Keeps a null text apart from an empty one: an absent text has no bytes, while an empty one
  // still holds its terminator.
  bool present = false;
  std::string bytes;
  // The pointer leads into bytes, so it holds as long as this item is neither changed, moved nor
  // dropped. Short strings may live inside the object itself, so views are taken from items
  // already in the memo.
  void* view() { return present ? bytes.data() : nullptr; }
};

// Copies the text with its terminator, so view() can later pass as a text of the same kind. A host
// 16-bit text of two characters takes 4 bytes plus 2, a native one 2 plus 1.
HeldText hold(uint8_t kind, const void* text) {
  HeldText h;
  if (!text) return h;
  h.present = true;
  size_t n = CxacTextBytes(kind, text) + (kind == CXAC_KIND_HOST16 ? 2 : 1);
  h.bytes.assign(static_cast<const char*>(text), n);
  return h;
}

// Appends a key part: its presence, length and bytes.
void key_part(std::string* key, uint8_t kind, const void* text) {
  if (!text) {
    key->push_back('\0');
    return;
  }
  // The length before the bytes keeps neighbouring parts from running together: "ab" and "c" give
  // another key than "a" and "bc". A null part is a single 0 byte, an empty text a 1 byte and a
  // zero length, so these differ too.
  size_t n = CxacTextBytes(kind, text);
  key->push_back('\1');
  key->append(reinterpret_cast<const char*>(&n), sizeof n);
  key->append(static_cast<const char*>(text), n);
}

struct HeldMembership {
  AccessMembership shape{};  // texts null
  HeldText klass, domain, post_office, user;
};

struct HeldPairs {
  bool present = false;
  std::vector<std::pair<HeldText, HeldText>> pairs;
};

struct HeldList {
  bool present = false;
  std::vector<HeldText> texts;
};

struct HeldSettings {
  QmRc rc = 0;           // 0 or the read's end answer
  SmtpSettings shape{};  // texts and lists null
  HeldText klass, protocol;
  HeldList allowed, prohibited;
  HeldPairs allowed_pairs, prohibited_pairs;
};

// A null array and an array with no items are told apart by present, since both leave texts empty.
HeldList hold_list(uint8_t kind, void* const* texts, uint16_t count) {
  HeldList l;
  l.present = texts != nullptr;
  for (uint16_t i = 0; texts && i < count; ++i) l.texts.push_back(hold(kind, texts[i]));
  return l;
}

HeldPairs hold_pairs(uint8_t kind, const SmtpPair* pairs, uint16_t count) {
  HeldPairs p;
  p.present = pairs != nullptr;
  for (uint16_t i = 0; pairs && i < count; ++i)
    p.pairs.emplace_back(hold(kind, pairs[i].sender), hold(kind, pairs[i].recipient));
  return p;
}

HeldMembership hold_membership(const AccessMembership& m) {
  HeldMembership h;
  // Takes the plain values in one go; the four text pointers are then nulled because they belong
  // to the caller's membership, and the texts are held as copies beside the shape.
  h.shape = m;
  h.shape.klass.name = nullptr;
  h.shape.member.domain = h.shape.member.post_office = h.shape.member.user = nullptr;
  h.klass = hold(m.klass.kind, m.klass.name);
  h.domain = hold(m.member.kind, m.member.domain);
  h.post_office = hold(m.member.kind, m.member.post_office);
  h.user = hold(m.member.kind, m.member.user);
  return h;
}

struct HeldGroups {
  uint64_t generation = 0;  // of the directory they were read from
  std::vector<std::array<HeldText, 3>> names;
};

// A field that holds a number instead of a text, or is missing, gives null, which the caller sees
// as a name that is not there.
const void* group_text(const QmfField* f) {
  return f && (f->vkind == QMF_BLOCK || f->vkind == QMF_REF) ? f->value.p : nullptr;
}

}  // namespace

struct AccessMemo {
  uint64_t stamp = 0;
  std::map<std::string, std::vector<HeldMembership>> memberships;
  std::map<std::string, HeldSettings> smtp;
  std::map<std::string, HeldGroups> groups;  // checked by the directory's generation, not the stamp
  // Leaves groups alone: a new store stamp says nothing about the directory, and each group entry
  // carries its own generation.
  void clear() {
    memberships.clear();
    smtp.clear();
  }
};

AccessMemo* CxacMemoCreate() { return new (std::nothrow) AccessMemo; }

void CxacMemoFree(AccessMemo** memo) {
  if (!memo) return;
  delete *memo;
  *memo = nullptr;
}

AccessMemo* CxacMemoForCheck(AccessMemo* memo, TmbDb* db) {
  if (!memo) return nullptr;
  uint64_t stamp = 0;
  // A stamp of 0 counts as no stamp. Setting the kept stamp to 0 as well means the next usable
  // stamp differs from it, so the memo starts empty again.
  if (TmbDbChangeStamp(db, &stamp) != 0 || stamp == 0) {
    memo->clear();
    memo->stamp = 0;
    return nullptr;
  }
  if (stamp != memo->stamp) {
    memo->clear();
    memo->stamp = stamp;
  }
  return memo;
}

// On a miss the store fills the caller's array directly and copies of the new items are kept; on a
// hit fresh copies are appended. A member without memberships is kept too, as an empty entry,
// which saves the next read.
QmRc CxacMemoAddMemberships(AccessMemo* memo, TmbDb* db, const AccessMember* key, QmarrArray* array) {
  if (!memo || !key || !array) return CxacAddMemberships(db, key, array);
  std::string k(1, static_cast<char>(key->kind));
  k.append(reinterpret_cast<const char*>(&key->type), sizeof key->type);
  key_part(&k, key->kind, key->domain);
  key_part(&k, key->kind, key->post_office);
  key_part(&k, key->kind, key->user);
  auto it = memo->memberships.find(k);
  if (it == memo->memberships.end()) {
    // The array may already hold items of other keys. With 3 items there and 2 added by the store,
    // first is 3 and items 3 and 4 are kept under this key.
    const uint32_t first = QmarrCount(array);
    if (QmRc rc = CxacAddMemberships(db, key, array)) return rc;
    std::vector<HeldMembership> held;
    for (uint32_t i = first; i < QmarrCount(array); ++i) {
      AccessMembership m{};
      if (QmarrGet(array, i, &m) != 0) return 0;  // nothing kept; the items are there
      held.push_back(hold_membership(m));
    }
    // Emptying the map ends every iterator into it, so this comes after the last use of the lookup
    // result.
    if (memo->memberships.size() >= MEMO_ENTRIES_MAX) memo->memberships.clear();
    memo->memberships.emplace(std::move(k), std::move(held));
    return 0;
  }
  for (HeldMembership& h : it->second) {
    // The view borrows the held texts; CxacCopyMembership then makes the item that goes into the
    // array, so the memo keeps its own.
    AccessMembership view = h.shape;
    view.klass.name = h.klass.view();
    view.member.domain = h.domain.view();
    view.member.post_office = h.post_office.view();
    view.member.user = h.user.view();
    AccessMembership item{};
    if (QmRc rc = CxacCopyMembership(&item, &view)) return rc;
    // An item the array did not take still belongs here and is freed. Items appended before the
    // failure stay in the array.
    if (QmRc rc = QmarrInsert(array, QmarrCount(array), &item)) {
      CxacFreeMembership(&item);
      return rc;
    }
  }
  return 0;
}

QmRc CxacMemoSmtpSettingsRead(AccessMemo* memo, TmbDb* db, SmtpSettings* s) {
  if (!memo || !s || s->recno || s->mode) return CxacSmtpSettingsRead(db, s);
  // The key is built before the read, while s still holds just the class name and protocol the
  // caller asked for.
  std::string k(1, static_cast<char>(s->kind));
  key_part(&k, s->kind, s->klass.name);
  key_part(&k, s->kind, s->protocol);
  auto it = memo->smtp.find(k);
  if (it == memo->smtp.end()) {
    QmRc rc = CxacSmtpSettingsRead(db, s);
    // The end answer is kept like a setting, so a class without one is not looked up again until
    // the stamp changes. Other errors are passed on and nothing is kept.
    if (rc && !cxac_is_end(rc)) return rc;
    HeldSettings h;
    h.rc = rc;
    if (!rc) {
      h.shape = *s;
      h.shape.klass.name = h.shape.protocol = nullptr;
      h.shape.allowed = h.shape.prohibited = nullptr;
      h.shape.allowed_pairs = h.shape.prohibited_pairs = nullptr;
      h.klass = hold(s->kind, s->klass.name);
      h.protocol = hold(s->kind, s->protocol);
      h.allowed = hold_list(s->kind, s->allowed, s->allowed_count);
      h.prohibited = hold_list(s->kind, s->prohibited, s->prohibited_count);
      h.allowed_pairs = hold_pairs(s->kind, s->allowed_pairs, s->allowed_pair_count);
      h.prohibited_pairs = hold_pairs(s->kind, s->prohibited_pairs, s->prohibited_pair_count);
    }
    if (memo->smtp.size() >= MEMO_ENTRIES_MAX) memo->smtp.clear();
    memo->smtp.emplace(std::move(k), std::move(h));
    return rc;
  }
  HeldSettings& h = it->second;
  if (h.rc) return h.rc;  // no setting: the caller's view stays as it was
  // The copy reads its lists through views into the held texts.
  std::vector<void*> allowed, prohibited;
  for (HeldText& t : h.allowed.texts) allowed.push_back(t.view());
  for (HeldText& t : h.prohibited.texts) prohibited.push_back(t.view());
  std::vector<SmtpPair> allowed_pairs, prohibited_pairs;
  for (auto& [from, to] : h.allowed_pairs.pairs) allowed_pairs.push_back({from.view(), to.view()});
  for (auto& [from, to] : h.prohibited_pairs.pairs) prohibited_pairs.push_back({from.view(), to.view()});
  // An empty list that was there is still there: a view of one slot.
  allowed.push_back(nullptr);
  // The counts in the view come from the shape, so this extra slot is not counted as an item.
  prohibited.push_back(nullptr);
  allowed_pairs.push_back({});
  prohibited_pairs.push_back({});
  SmtpSettings view = h.shape;
  view.klass.name = h.klass.view();
  view.protocol = h.protocol.view();
  view.allowed = h.allowed.present ? allowed.data() : nullptr;
  view.prohibited = h.prohibited.present ? prohibited.data() : nullptr;
  view.allowed_pairs = h.allowed_pairs.present ? allowed_pairs.data() : nullptr;
  view.prohibited_pairs = h.prohibited_pairs.present ? prohibited_pairs.data() : nullptr;
  // The view reads from the memo and the local vectors and nothing from s, so s can be reset
  // before it is filled.
  CxacSmtpSettingsReset(s);
  return CxacSmtpSettingsCopy(s, &view, 1);
}

QmRc CxacMemoUserGroups(AccessMemo* memo, QmdsAB ab, const uint16_t* domain, const uint16_t* post_office,
                        const uint16_t* user, std::vector<CxacGroupNames>* groups_r, QmfRecordList** hold_r) {
  groups_r->clear();
  *hold_r = nullptr;
  // Generation 0 turns the memo off for this call: no lookup is made and nothing is kept.
  const uint64_t generation = memo ? QmdsABGeneration(ab) : 0;
  std::string k;
  if (generation) {
    key_part(&k, CXAC_KIND_HOST16, domain);
    key_part(&k, CXAC_KIND_HOST16, post_office);
    key_part(&k, CXAC_KIND_HOST16, user);
    auto it = memo->groups.find(k);
    // An entry of another generation counts as a miss and is replaced at the end of this call. On
    // a hit the names point into the memo and *hold_r stays null.
    if (it != memo->groups.end() && it->second.generation == generation) {
      for (auto& n : it->second.names) groups_r->push_back({n[0].view(), n[1].view(), n[2].view()});
      return 0;
    }
  }
  QmfRecordList* groups = nullptr;
  if (QmRc rc = CxacGetUserGroups(ab, domain, post_office, user, &groups)) return rc;
  *hold_r = groups;
  // The list ends at the entry whose kind is 0; entries without a record are passed over.
  for (QmfRecordList* g = groups; g && g->kind; ++g) {
    if (!g->rec) continue;
    // These names point into the record list, not the memo, which is why the list goes to the
    // caller through *hold_r and must outlive them.
    groups_r->push_back({group_text(QmfLocateField(QMDS_F_DOMAIN, g->rec)),
                         group_text(QmfLocateField(QMDS_F_PO, g->rec)),
                         group_text(QmfLocateField(QMDS_F_USER, g->rec))});
  }
  if (!generation) return 0;
  HeldGroups held;
  held.generation = generation;
  for (const CxacGroupNames& n : *groups_r)
    held.names.push_back(
        {hold(CXAC_KIND_HOST16, n[0]), hold(CXAC_KIND_HOST16, n[1]), hold(CXAC_KIND_HOST16, n[2])});
  if (memo->groups.size() >= MEMO_ENTRIES_MAX) memo->groups.clear();
  // Assignment rather than emplace, because a stale entry may still stand under this key and
  // emplace would leave it there.
  memo->groups[k] = std::move(held);
  return 0;
}
