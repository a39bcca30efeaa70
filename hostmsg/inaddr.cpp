// Collecting the recipients of a new host message by destination and user,
// writing them as its packets and display lists, and its origin fields.
#include "hostmsg/inaddr.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "hostmsg/accounting.h"
#include "hostmsg/addr.h"
#include "hostmsg/addrfind.h"
#include "hostmsg/msgfile.h"
#include "tolvane_strings.h"

namespace {

constexpr uint16_t F_DEST_NO = 72, F_STATUS = 131, F_DOMAIN = 52, F_PO = 71, F_FOREIGN = 42077, F_TYPE = 44,
                   F_STATE = 42057, F_USER_NAME = 128, F_USER_NO = 129;
constexpr uint16_t PKT_LISTED_DEST = 42021;
// Added to the type of destinations and users that are listed in the message but not delivered to,
// so a listed Cc user has type 0x802.
constexpr uint32_t TYPE_LISTED = 0x800;
constexpr uint16_t DEST_GROWTH = 10, USER_GROWTH = 20, NICK_USER_GROWTH = 10;
constexpr uint32_t POOL_SLACK = 100, USER_POOL_SLACK = 500;
// Stands in for a post office that could not be resolved; dest_packet leaves the post office field
// out when it finds this text.
const uint16_t STAR[] = {'*', 0};
const uint16_t EMPTY_LIST[] = {0, 0};

// Makes room for at least want elements. On failure the old block and capacity stay as they were,
// so the collection can still be freed normally.
template <typename T>
bool grow(T** block, uint16_t* capacity, uint32_t want) {
  if (want <= *capacity) return true;
  void* moved = _QmmmRealloc(*block, want * sizeof(T));
  if (!moved) return false;
  *block = static_cast<T*>(moved);
  *capacity = static_cast<uint16_t>(want);
  return true;
}

// Names are kept as offsets because the pool may move when it grows; a pointer from here is good
// only until the next destination is added.
const uint16_t* pool_at(const CxeAddr* c, uint16_t offset) { return c->namePool + offset; }

// Copies the table's address and count to the owning context, where get_collected_user reads them.
// It has to follow each change of either, or the context would point at a moved block.
void mirror(CxeAddr* c) {
  if (!c->owner) return;
  c->owner->collect.dests = c->destTable;
  c->owner->collect.count = c->destCount;
}

// The destination of these names and foreign parts, or a new one with the
// mark; its index in *index_r.
QmRc find_or_add_dest(CxeAddr* c, const uint16_t* domain, const uint16_t* po, const uint16_t* foreign,
                      uint8_t mark, uint16_t* index_r) {
  // No foreign parts and an empty foreign list compare as equal, so both find the same
  // destination.
  const uint16_t* list = foreign ? foreign : EMPTY_LIST;
  for (uint16_t i = 0; i < c->destCount; ++i) {
    const CxeCollectDest& d = c->destTable[i];
    if (ws6_cmp(pool_at(c, d.domainOffset), domain) || ws6_cmp(pool_at(c, d.poOffset), po)) continue;
    if (ws6_list_cmp(pool_at(c, d.foreignOffset), list)) continue;
    // A repeat can raise a destination to delivery but never lowers it, so one delivered recipient
    // is enough to keep it active.
    if (mark == CXE_MARK_DELIVER) c->destTable[i].deliver = CXE_MARK_DELIVER;
    *index_r = i;
    return 0;
  }
  if (c->destCount >= CXE_COLLECT_DESTS_MAX) return CXE_TOO_MANY_HOSTS;
  const uint32_t dl = ws6_len(domain) + 1u, pl = ws6_len(po) + 1u;
  const uint32_t fl = foreign ? ws6_list_len(foreign) + 1u : 0;
  const uint32_t need = dl + pl + fl;
  // The limits are tested before anything grows, which keeps the offsets and the used count within
  // their 16-bit fields.
  if (c->namePoolUsed + need > CXE_COLLECT_POOL_MAX) return CXE_TOO_MANY_HOSTS;
  if (c->destCount == c->destCapacity && !grow(&c->destTable, &c->destCapacity, c->destCapacity + DEST_GROWTH))
    return CXE_OUT_OF_MEMORY;
  // The table may just have moved, and the pool growth below can still fail and return, so the
  // context gets the new address now.
  mirror(c);
  if (c->namePoolUsed + need > c->namePoolCapacity &&
      !grow(&c->namePool, &c->namePoolCapacity,
            std::min<uint32_t>(c->namePoolUsed + need + POOL_SLACK, CXE_COLLECT_POOL_MAX + POOL_SLACK)))
    return CXE_OUT_OF_MEMORY;
  CxeCollectDest& d = c->destTable[c->destCount];
  std::memset(&d, 0, sizeof d);
  d.deliver = mark;
  // With "DOM" and "PO" in an empty pool, the domain is at 0 and the post office at 4. Foreign
  // parts would start at 7; without them the offset is 6, the terminator of "PO", and 7 units are
  // used.
  d.domainOffset = c->namePoolUsed;
  (void)ws6_copy(c->namePool + d.domainOffset, domain);
  d.poOffset = static_cast<uint16_t>(d.domainOffset + dl);
  (void)ws6_copy(c->namePool + d.poOffset, po);
  // Without foreign parts the post office's terminator reads as the empty list.
  d.foreignOffset = foreign ? static_cast<uint16_t>(d.poOffset + pl) : static_cast<uint16_t>(d.poOffset + pl - 1);
  if (foreign) (void)ws6_list_copy(c->namePool + d.foreignOffset, foreign);
  c->namePoolUsed = static_cast<uint16_t>(c->namePoolUsed + need);
  // Numbers start at 1 and equal the table index plus 1, which leaves 0 free to mean no
  // destination, as after a group.
  d.number = ++c->destCount;
  mirror(c);
  *index_r = static_cast<uint16_t>(c->destCount - 1);
  return 0;
}

// The user of that name in the destination, updated, or a new one.
QmRc find_or_add_user(CxeCollectDest* d, const uint16_t* name, uint8_t mark, uint8_t type, uint8_t flag,
                      bool nickname, uint16_t* number_r) {
  for (uint16_t i = 0; i < d->userCount; ++i) {
    CxeCollectUser& u = d->users[i];
    if (ws6_cmp(d->userPool + u.nameOffset, name)) continue;
    if (nickname) {
      u.deliver = CXE_MARK_NICKNAME;
    } else if (mark == CXE_MARK_DELIVER) {
      u.deliver = CXE_MARK_DELIVER;
    }
    // A user named twice stays one entry with its first number, but takes the recipient type and
    // flag of the latest call.
    u.recipType = type;
    u.nickTarget = flag;
    *number_r = u.number;
    return 0;
  }
  if (d->userCount >= CXE_COLLECT_USERS_MAX) return CXE_TOO_MANY_USERS;
  const uint32_t len = ws6_len(name) + 1u;
  // Ordinary users must leave 500 units of the pool limit unused, while nicknames may still fill
  // that reserve. The same 500 are the spare room added when the pool grows.
  const uint32_t slack = nickname ? 0 : USER_POOL_SLACK;
  if (d->userPoolUsed + len + slack > CXE_COLLECT_POOL_MAX) return CXE_TOO_MANY_USERS;
  if (d->userCount == d->userCapacity &&
      !grow(&d->users, &d->userCapacity, d->userCapacity + (nickname ? NICK_USER_GROWTH : USER_GROWTH)))
    return CXE_OUT_OF_MEMORY;
  if (d->userPoolUsed + len > d->userPoolCapacity &&
      !grow(&d->userPool, &d->userPoolCapacity, d->userPoolUsed + len + (nickname ? POOL_SLACK : USER_POOL_SLACK)))
    return CXE_OUT_OF_MEMORY;
  CxeCollectUser& u = d->users[d->userCount];
  u.deliver = mark;
  u.recipType = type;
  u.nickTarget = flag;
  u.nameOffset = d->userPoolUsed;
  (void)ws6_copy(d->userPool + u.nameOffset, name);
  d->userPoolUsed = static_cast<uint16_t>(d->userPoolUsed + len);
  u.number = ++d->userCount;
  *number_r = u.number;
  return 0;
}

// "text" in double quotes, a backslash before every quote and backslash.
uint16_t* quote_foreign(const uint16_t* text) {
  const uint16_t n = ws6_len(text);
  // Room for the worst case: every unit escaped, two quotes and the terminator. For a"b that is 9
  // units, of which 7 are used.
  auto* out = static_cast<uint16_t*>(_QmmmAlloc((2u * n + 3u) * sizeof(uint16_t)));
  if (!out) return nullptr;
  uint16_t* o = out;
  *o++ = '"';
  for (const uint16_t* t = text; *t; ++t) {
    if (*t == '"' || *t == '\\') *o++ = '\\';
    *o++ = *t;
  }
  *o++ = '"';
  *o = 0;
  return out;
}

// Maps a member's participation to the recipient type 1, 2 or 4. The result 0 makes expand_group
// pass over the member.
uint8_t member_type(uint16_t participation) {
  switch (participation) {
    case 1:
    case 8:
      return 1;
    case 2:
      return 2;
    case 4:
      return 4;
    default:
      return 0;
  }
}

void drop(uint16_t** p) {
  if (*p) _QmmmFree(*p);
  *p = nullptr;
}

// Walks the members of a group, adding those to deliver. CXE_NOT_FOUND when
// the user is no group; CXE_NO_MORE when every member was seen.
QmRc expand_group(CxeCtx* ctx, const uint16_t* alias_type, CxeAddr* c, QmRc* status) {
  // The walk lends each member's names to c so that CxeAddRecipient can be called on it unchanged.
  // The caller's own names and type are kept here and put back before returning.
  uint16_t* saved_domain = c->domain;
  uint16_t* saved_po = c->postOffice;
  uint16_t* saved_user = c->userId;
  const uint8_t saved_type = c->recipType;
  CxeGroupWalk* walk = nullptr;
  uint16_t *md = nullptr, *mp = nullptr, *mu = nullptr;
  uint16_t part = 0;
  QmRc rc = CxeGetFirstGroupMember(ctx, saved_domain, saved_po, saved_user, CXE_PICK_LOCAL, &walk, &md, &mp, &mu,
                                   &part, status);
  while (rc == 0) {
    c->domain = md, c->postOffice = mp, c->userId = mu;
    c->recipType = member_type(part);
    // When c is not marked for delivery the members are still walked but none is added, and the
    // walk ends with CXE_NO_MORE as usual.
    if (c->recipType && c->deliver == CXE_MARK_DELIVER) {
      // A member may itself be a group, which CxeAddRecipient expands in turn. The depth limit
      // also ends groups that contain each other.
      if (ctx->collect.groupDepth < CXE_GROUP_DEPTH_MAX) {
        // Each level lowers only what it raised, so the depth is 0 again
        // when the outermost call returns.
        ++ctx->collect.groupDepth;
        rc = CxeAddRecipient(ctx, alias_type, c, nullptr);
        --ctx->collect.groupDepth;
      } else {
        rc = CXE_UNDELIVERABLE;
        (void)CxeLogMsg(ctx, 2, cxe_string(ctx->state->strings, STR_GROUP_TOO_DEEP),
                        static_cast<uint32_t>(CXE_GROUP_DEPTH_MAX));
      }
    }
    // The member's names are freed before the next ones are fetched, so c must stop pointing at
    // them at once, also when the loop is about to end.
    drop(&md), drop(&mp), drop(&mu);
    c->domain = saved_domain, c->postOffice = saved_po, c->userId = saved_user;
    if (rc) break;
    rc = CxeGetNextGroupMember(ctx, &walk, &md, &mp, &mu, &part);
  }
  // After a normal pass these are already null and nothing happens; they matter when a fetch fails
  // after setting some of the names.
  drop(&md), drop(&mp), drop(&mu);
  cxe_group_walk_free(&walk);
  c->domain = saved_domain, c->postOffice = saved_po, c->userId = saved_user;
  c->recipType = saved_type;
  return rc;
}

}  // namespace

QmRc CxeAddRecipient(CxeCtx* ctx, const uint16_t* alias_type, CxeAddr* c, QmRc* status) {
  if (!ctx) {
    if (status) *status = CXE_ARGUMENT_ERROR;
    return CXE_ARGUMENT_ERROR;
  }
  c->owner = ctx;
  // c is reused between calls, so the mark left by an earlier group must not be taken for this
  // recipient's.
  c->addrFlags &= static_cast<uint16_t>(~CXE_ADDR_GROUP_EXPANDED);
  if (ctx->state->options.groupMode && c->userId && !c->foreignParts) {
    const QmRc rc = expand_group(ctx, alias_type, c, status);
    if (rc == CXE_NO_MORE) {
      // The members have set these numbers through the same c. A group has no single destination
      // or user, so both go back to 0.
      c->destNumber = c->userNumber = 0;
      c->addrFlags |= CXE_ADDR_GROUP_EXPANDED;
      return 0;
    }
    // CXE_NOT_FOUND means the name is no group, and it goes on to be resolved as an ordinary user.
    if (rc != CXE_NOT_FOUND) return rc;
  }
  CxeResolved r;
  if (QmRc rc = CxeResolveAddress(ctx, c, CXE_PICK_LOCAL, alias_type, &r)) return rc;
  const CxeConfigState& cfg = ctx->state->config;
  if (!r.complete()) {
    // A recipient that is only listed may be unknown here: its foreign name, in quotes, becomes a
    // user of the gateway's post office. One to be delivered gets no such substitute.
    if (c->deliver != CXE_MARK_DELIVER && c->userForeignName && cfg.gatewayDomain && cfg.gatewayPo) {
      r.status = CXE_MATCH_ONE;
      r.owned = quote_foreign(c->userForeignName);
      if (!r.owned) return CXE_OUT_OF_MEMORY;
      r.domain = cfg.gatewayDomain, r.postOffice = cfg.gatewayPo, r.userId = r.owned;
      // Names left from the resolving would not belong to the gateway user, so they are cleared
      // before the nickname step below looks at them.
      r.addrDomain = r.addrPo = r.addrUser = nullptr;
    } else if (r.domain && r.userId && (c->foreignParts || ctx->state->options.hubMode)) {
      // Domain and user are enough when foreign parts or hub mode are in play; the post office is
      // left open with the star.
      r.postOffice = STAR;
    } else {
      if (status) *status = r.status;
      return CXE_UNDELIVERABLE;
    }
  }
  uint16_t di = 0;
  if (QmRc rc = find_or_add_dest(c, r.domain, r.postOffice, c->foreignParts, c->deliver, &di)) return rc;
  c->destNumber = c->destTable[di].number;
  // The pools take copies of the names, so nothing in the collection depends on r after this call
  // returns.
  if (QmRc rc = find_or_add_user(&c->destTable[di], r.userId, c->deliver, c->recipType, r.addressed() ? 1 : 0,
                                 false, &c->userNumber))
    return rc;
  // The address was given under another name than the user it resolves to. The resolved user was
  // added with the flag that hides it from the display lists, and the name as addressed is added
  // beside it to be shown instead.
  if (r.addressed()) {
    const uint16_t* ad = r.addrDomain ? r.addrDomain : r.domain;
    const uint16_t* ap = r.addrPo ? r.addrPo : r.postOffice;
    // This reuses di, which is why c->destNumber was taken earlier: the caller gets the numbers of
    // the resolved user, not of the nickname.
    if (QmRc rc = find_or_add_dest(c, ad, ap, nullptr, CXE_MARK_NICKNAME, &di)) return rc;
    uint16_t number = 0;
    if (QmRc rc =
            find_or_add_user(&c->destTable[di], r.addrUser, CXE_MARK_NICKNAME, c->recipType, 0, true, &number))
      return rc;
  }
  if (status) *status = r.status;
  return 0;
}

void append_display_part(uint16_t* buffer, uint16_t* length, const uint16_t* text) {
  const uint16_t n = ws6_len(text);
  // Ordinary appends stop at least 10 units short of the limit, so the 6 units of " . . ." still
  // fit after them.
  if (*length + n + 10u > CXE_DISPLAY_MAX) {
    if (*length < CXE_DISPLAY_MAX) {
      for (int i = 0; i < 3; ++i) {
        buffer[(*length)++] = ' ';
        buffer[(*length)++] = '.';
      }
      *length = CXE_DISPLAY_MAX;
    }
    buffer[*length] = 0;
    return;
  }
  std::memcpy(buffer + *length, text, n * sizeof(uint16_t));
  *length = static_cast<uint16_t>(*length + n);
  buffer[*length] = 0;
}

namespace {

// One display list: its buffer holds the limit, the " . . ." and the end.
struct Display {
  uint16_t text[CXE_DISPLAY_MAX + 8] = {0};
  uint16_t length = 0;
  // Marks added around the parts count toward the limit as parts do.
  void mark(uint16_t ch) {
    const uint16_t one[] = {ch, 0};
    append_display_part(text, &length, one);
  }
  // Tells whether a destination's bracket is still waiting for its ')'. A list that was cut off
  // also counts as open, so callers test the length against the limit too.
  bool open() const { return length > 0 && text[length - 1] != ')'; }
};

// Packs the record and inserts it. A destination becomes *current, creating the list when needed,
// and users go under *current, so a destination has to come before its users.
QmRc put_packet(uint16_t kind, const QmfField* rec, QmdlList** list, QmdlList** current, bool dest) {
  void* pkt = nullptr;
  if (QmePutStructFields(kind, rec, &pkt)) return CXE_API_ERROR;
  const QmRc rc = dest ? QmeInsertHostPkt(pkt, list, 1, current) : QmeInsertItemPkt(pkt, *list, *current);
  _QmmmFree(pkt);
  return rc ? CXE_API_ERROR : 0;
}

QmRc add16(QmfField** rec, uint16_t id, const uint16_t* text) {
  // The size is in bytes and includes the terminator: "DOM" takes 8.
  const uint16_t bytes = static_cast<uint16_t>((ws6_len(text) + 1u) * 2u);
  return QmfAddFieldCopy(rec, id, bytes, 5, 0, text) ? CXE_API_ERROR : 0;
}

QmRc add_num(QmfField** rec, uint16_t id, uint32_t value, uint16_t size) {
  return QmfAddFieldNum(rec, id, 1, 0, value, size) ? CXE_API_ERROR : 0;
}

QmRc dest_packet(const CxeAddr* c, const CxeCollectDest& d, QmdlList** list, QmdlList** current) {
  QmfField* rec = nullptr;
  const uint16_t* po = pool_at(c, d.poOffset);
  const uint16_t* foreign = pool_at(c, d.foreignOffset);
  QmRc rc = add_num(&rec, F_DEST_NO, d.number, 2);
  if (rc == 0) rc = add_num(&rec, F_STATUS, 0, 4);
  if (rc == 0) rc = add16(&rec, F_DOMAIN, pool_at(c, d.domainOffset));
  // ws6_cmp gives 0 for equal texts, so the field is written only when the post office is a real
  // name.
  if (rc == 0 && ws6_cmp(po, STAR)) rc = add16(&rec, F_PO, po);
  if (rc == 0 && *foreign) {
    // One unit more than the list length, the same count by which find_or_add_dest reserved and
    // copied it.
    const uint16_t units = static_cast<uint16_t>(ws6_list_len(foreign) + 1u);
    rc = QmfAddFieldCopy(&rec, F_FOREIGN, static_cast<uint16_t>(units * 2u), 5, 0, foreign) ? CXE_API_ERROR : 0;
  }
  const bool deliver = d.deliver == CXE_MARK_DELIVER;
  if (rc == 0 && !deliver) rc = add_num(&rec, F_TYPE, TYPE_LISTED, 2);
  if (rc == 0)
    rc = put_packet(deliver ? static_cast<uint16_t>(QME_PKT_DEST) : PKT_LISTED_DEST, rec, list, current, true);
  // Packing made its own block, so the fields are freed here on success and on failure alike.
  QmfFreeField(rec);
  return rc;
}

QmRc user_packet(const CxeCollectDest& d, const CxeCollectUser& u, QmdlList** list, QmdlList** current) {
  QmfField* rec = nullptr;
  // Types other than 2 and 4 count as 1, in line with the display lists, where such users appear
  // under To.
  uint32_t type = u.recipType == 2 || u.recipType == 4 ? u.recipType : 1;
  if (u.deliver != CXE_MARK_DELIVER) type |= TYPE_LISTED;
  QmRc rc = add_num(&rec, F_DEST_NO, d.number, 2);
  if (rc == 0) rc = add_num(&rec, F_USER_NO, u.number, 2);
  if (rc == 0) rc = add_num(&rec, F_TYPE, type, 2);
  if (rc == 0) rc = add_num(&rec, F_STATE, u.deliver == CXE_MARK_NICKNAME ? 3 : 6, 2);
  if (rc == 0) rc = add_num(&rec, F_STATUS, 0, 4);
  if (rc == 0) rc = add16(&rec, F_USER_NAME, d.userPool + u.nameOffset);
  if (rc == 0) rc = put_packet(QME_PKT_USER, rec, list, current, false);
  QmfFreeField(rec);
  return rc;
}

// Frees the per-destination blocks before the table that points to them, then zeroes the counts so
// that c can start a new collection.
void free_collection(CxeAddr* c) {
  for (uint16_t i = 0; i < c->destCount; ++i) {
    if (c->destTable[i].users) _QmmmFree(c->destTable[i].users);
    if (c->destTable[i].userPool) _QmmmFree(c->destTable[i].userPool);
  }
  if (c->destTable) _QmmmFree(c->destTable);
  if (c->namePool) _QmmmFree(c->namePool);
  c->destTable = nullptr;
  c->namePool = nullptr;
  c->destCapacity = c->destCount = c->namePoolCapacity = c->namePoolUsed = 0;
  if (c->owner) {
    // The context still holds the table's address; without this get_collected_user would read
    // freed memory.
    c->owner->collect.dests = nullptr;
    c->owner->collect.count = 0;
  }
}

// Host 16-bit text as host 8-bit text (at most 4 bytes a unit).
std::string to_host8(const uint16_t* text) {
  std::string out(4u * ws6_len(text) + 1u, '\0');
  const uint16_t n = QmWS6toS6(text, reinterpret_cast<uint8_t*>(out.data()), out.size());
  out.resize(n);
  return out;
}

QmRc add_host8(QmfField** record, uint16_t id, const std::string& host8, QmRc fail) {
  // The field size is 16 bits and includes the terminator, so 65534 bytes of text is the longest
  // that passes.
  if (host8.size() + 1 > 0xFFFF) return fail;
  return QmfAddFieldCopy(record, id, static_cast<uint16_t>(host8.size() + 1), 2, 0, host8.c_str()) ? fail : 0;
}

}  // namespace

// Turns the collection into packets and display texts in one pass, then frees it whatever the
// result. Only the argument check at the top returns with the collection still in place.
QmRc CxeEndRecipient(QmfField** record, uint16_t mask, CxeAddr* c, const void* accounting) {
  if (!c || !c->owner || !c->destTable || !c->namePool) return CXE_ARGUMENT_ERROR;
  Display lists[3];  // To, Cc, Bc
  const uint16_t list_bits[3] = {1, 2, 4};
  QmdlList* packets = nullptr;
  bool any_deliver = false;
  QmRc rc = 0;
  for (uint16_t i = 0; i < c->destCount && rc == 0; ++i) {
    const CxeCollectDest& d = c->destTable[i];
    QmdlList* current = nullptr;
    rc = dest_packet(c, d, &packets, &current);
    if (d.deliver == CXE_MARK_DELIVER) any_deliver = true;
    for (uint16_t k = 0; k < d.userCount && rc == 0; ++k) {
      const CxeCollectUser& u = d.users[k];
      const int which = u.recipType == 4 ? 2 : u.recipType == 2 ? 1 : 0;
      Display& l = lists[which];
      if (!u.nickTarget && (mask & list_bits[which]) && l.length < CXE_DISPLAY_MAX) {
        // Builds texts such as DOM.PO(ann,bob),DOM2.PO2(eve). The first user shown from a
        // destination writes its name and the bracket, and later ones only a comma.
        if (!l.open()) {
          if (l.length) l.mark(',');
          append_display_part(l.text, &l.length, pool_at(c, d.domainOffset));
          l.mark('.');
          append_display_part(l.text, &l.length, pool_at(c, d.poOffset));
          l.mark('(');
        } else {
          l.mark(',');
        }
        append_display_part(l.text, &l.length, d.userPool + u.nameOffset);
      }
      if (accounting && u.deliver == CXE_MARK_DELIVER)
        (void)CxeAddAcctDestIn(c->owner, *record, pool_at(c, d.domainOffset), pool_at(c, d.poOffset),
                               d.userPool + u.nameOffset, 'I');  // accounting never stops delivery
      rc = user_packet(d, u, &packets, &current);
    }
    // Closes the bracket in whichever lists this destination opened; lists it added nothing to are
    // empty or already end in ')'.
    for (Display& l : lists)
      if (l.open() && l.length < CXE_DISPLAY_MAX) l.mark(')');
  }
  // The packets and display texts hold their own copies, so the collection can go before the
  // record is written.
  free_collection(c);
  if (rc == 0 && packets && QmfAddFieldObject(record, QME_PKT_DEST, 1, 0, QmdlObject(packets))) rc = CXE_API_ERROR;
  if (rc) {
    if (packets && !QmfLocateField(QME_PKT_DEST, *record)) QmdlDestroy(&packets);
    return rc;
  }
  // These ids run parallel to lists and list_bits: To goes to field 97, Cc to 39 and Bc to 33.
  const uint16_t ids[3] = {97, 39, 33};
  for (int i = 0; i < 3; ++i) {
    if (!(mask & list_bits[i]) || lists[i].length == 0) continue;
    if (QmRc frc = add_host8(record, ids[i], to_host8(lists[i].text), CXE_API_ERROR)) return frc;
  }
  // With only listed recipients the packets and display fields are already in the record when this
  // code is returned.
  return any_deliver ? 0 : CXE_NO_ACTIVE_DESTINATION;
}

QmRc get_collected_user(CxeCtx* ctx, uint16_t dest, uint16_t user, uint16_t** copy_r) {
  *copy_r = nullptr;
  // The table is there only from the first destination added until CxeEndRecipient frees it;
  // outside that time the call is an argument error.
  if (!ctx || !ctx->collect.dests) return CXE_ARGUMENT_ERROR;
  const auto* table = static_cast<const CxeCollectDest*>(ctx->collect.dests);
  for (uint16_t i = 0; i < ctx->collect.count; ++i) {
    const CxeCollectDest& d = table[i];
    if (d.number != dest) continue;
    for (uint16_t k = 0; d.users && k < d.userCount; ++k) {
      if (d.users[k].number != user) continue;
      const uint16_t* name = d.userPool + d.users[k].nameOffset;
      *copy_r = static_cast<uint16_t*>(_QmmmAlloc((ws6_len(name) + 1u) * sizeof(uint16_t)));
      if (!*copy_r) return CXE_OUT_OF_MEMORY;
      (void)ws6_copy(*copy_r, name);
      return 0;
    }
  }
  return CXE_NOT_FOUND;
}

QmRc CxeAddSender(CxeCtx* ctx, QmfField** record, const uint16_t* alias_type, const CxeAddr* sender,
                  const char* display_name, const uint16_t* display_host) {
  if (!ctx) return CXE_ARGUMENT_ERROR;
  CxeResolved r;
  // An unknown sender is not an error yet, since the gateway may still stand in for it below;
  // other failures end the call.
  if (QmRc rc = CxeResolveAddress(ctx, sender, CXE_PICK_GATEWAY, alias_type, &r); rc && rc != CXE_NOT_FOUND)
    return rc;
  if (!r.complete()) {
    const CxeConfigState& cfg = ctx->state->config;
    // Standing in needs the sender's foreign name and both gateway names, as all three parts of
    // the address are written to the record.
    if (!sender->userForeignName || !cfg.gatewayDomain || !cfg.gatewayPo) return CXE_ARGUMENT_ERROR;
    r.owned = quote_foreign(sender->userForeignName);
    if (!r.owned) return CXE_OUT_OF_MEMORY;
    r.domain = cfg.gatewayDomain, r.postOffice = cfg.gatewayPo, r.userId = r.owned;
  }
  // Field 61 takes the first source there is: the native name, then a host name that is not empty,
  // then the address itself as domain.postoffice.user.
  if (display_name) {
    if (add_native_as_s6_field(record, 61, 2, display_name)) return CXE_ARGUMENT_ERROR;
  } else if (display_host && display_host[0]) {
    if (QmRc rc = add_host8(record, 61, to_host8(display_host), CXE_ARGUMENT_ERROR)) return rc;
  } else {
    const std::string shown = to_host8(r.domain) + "." + to_host8(r.postOffice) + "." + to_host8(r.userId);
    if (QmRc rc = add_host8(record, 61, shown, CXE_ARGUMENT_ERROR)) return rc;
  }
  // An error here or below leaves the fields already added in the record, which stays with the
  // caller.
  if (add16(record, 107, r.domain) || add16(record, 110, r.postOffice) || add16(record, 114, r.userId))
    return CXE_ARGUMENT_ERROR;
  if (sender->foreignParts) {
    const uint16_t units = static_cast<uint16_t>(ws6_list_len(sender->foreignParts) + 1u);
    if (QmfAddFieldCopy(record, 104, static_cast<uint16_t>(units * 2u), 5, 0, sender->foreignParts))
      return CXE_ARGUMENT_ERROR;
  }
  return 0;
}
