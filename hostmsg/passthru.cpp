// Pass-through sending: grouping the current message's recipients by the
// gateway link that reaches them, writing a group into a pass-through file,
// and answering or deferring the group.
#include "hostmsg/passthru.h"

#include <unistd.h>
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/correlation.h"
#include "hostmsg/links.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/passthru_private.h"
#include "hostmsg/status.h"

namespace passthru {

// Sorts a message's recipients into groups reached through the same gateway domain and writes them
// into pass-through files. Progress lives in each element's state word: form_group moves open
// recipients into the current group, write_file marks them written, and the next form_group
// finishes the written ones and sets unwritten ones aside. CxeGetFirstPass starts an iterator,
// CxeGetNextPass continues it and CxePutPassMsg writes the file. CxeRetPassStatus or CxeDeferPass
// settles members in bulk. The iterator owns its foreign name and return name until
// pass_iter_free.
bool same(const Text& a, const uint16_t* b) { return b && a == text_of(b); }

// The list is strings laid end to end, each with its own zero, closed by an empty string: A 0 B 0
// 0 gives two parts. A null list gives none.
std::vector<Text> list_of(const uint16_t* list) {
  std::vector<Text> parts;
  for (const uint16_t* p = list; p && *p; p += ws6Units(p) + 1) parts.push_back(text_of(p));
  return parts;
}

// The reverse of list_of. Parts of 3 and 2 units need 1 + 4 + 3 = 8 units, or 16 bytes. No parts
// at all still gives a block holding one zero, so null means only that memory ran out. The caller
// frees the block.
uint16_t* dup_list(const std::vector<Text>& parts) {
  size_t units = 1;
  for (const Text& t : parts) units += t.size() + 1;
  auto* out = static_cast<uint16_t*>(_QmmmAlloc(units * 2));
  if (!out) return nullptr;
  uint16_t* p = out;
  for (const Text& t : parts) {
    if (!t.empty()) std::memcpy(p, t.data(), t.size() * 2);
    p += t.size();
    *p++ = 0;
  }
  *p = 0;
  return out;
}

// Puts a backslash before each inner quote or backslash, so the three units a"b become six,
// counting the outer quotes.
Text quoted(const uint16_t* text) {
  Text out{'"'};
  for (uint16_t c : text_of(text)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string native(const Text& t) {
  std::string s;
  for (uint16_t c : t) {
    const uint16_t n = ws6_to_native_char(c);
    // Each unit yields exactly one byte, so the length is kept; whatever has no native form or
    // falls outside 0x20 to 0x7F shows as a question mark.
    s.push_back(n && n < 0x80 && n >= 0x20 ? static_cast<char>(n) : '?');
  }
  return s;
}

// Copies the body, status word, attributes and extended fields. A part the source does not provide
// is skipped, but one that was read and cannot be stored in the target is an error.
QmRc copy_content(MtMsg from, MtMsg to) {
  if (mt_MsgRewindBody(from) == 0) {
    auto* buf = static_cast<unsigned char*>(_QmmmAlloc(1024));
    if (!buf) return CXE_OUT_OF_MEMORY;
    QmRc rc = 0;
    for (;;) {
      uint16_t len = 0, kind = 0;
      const QmRc g = mt_MsgGetBodyPkt(from, buf, MT_BODY_PKT_MAX, &len, &kind);
      // This code is the normal end of the body. Other read failures and failed writes leave the
      // loop by break, so the buffer is still freed.
      if (g == QM_MT_NO_MORE) break;
      if (g || mt_MsgAddBodyPkt(to, buf, len, kind)) {
        rc = CXE_FILE_ERROR;
        break;
      }
    }
    _QmmmFree(buf);
    if (rc) return rc;
  }
  uint16_t word = 0;
  if (mt_MsgGetStatusXTD(from, &word, 0, 0, 0) == 0 && mt_MsgSetStatusXTD(to, word, 0, 0, 0))
    return CXE_FILE_ERROR;
  MtAttributes attr{};
  if (mt_MsgGetAttributes(from, &attr) == 0 && mt_MsgSetAttributes(to, &attr)) return CXE_FILE_ERROR;
  void* ext = nullptr;
  if (mt_MsgGetExtFields(from, &ext) == 0) {
    // The block from mt_MsgGetExtFields is ours to free, so the result is kept until that is done.
    const QmRc rc = mt_MsgSetExtFields(to, ext, _QmmmSize(ext));
    _QmmmFree(ext);
    if (rc) return CXE_FILE_ERROR;
  }
  return 0;
}

}  // namespace passthru

using namespace passthru;

namespace {

constexpr uint32_t STATUS_PASSED = 0x400000;
constexpr uint32_t STATUS_UNREACHABLE = 0x800000;
// recip_is_gateway looks up the same 3003 and 3004, so these numbers have to change together.
constexpr uint16_t F_INDEX = 3001, F_ADDRESS = 3002, F_PO = 3003, F_DOMAIN = 3004;

// A recipient element taken apart: index, state, domain, post office, rest.
struct Elem {
  uint16_t index = 0;
  uint16_t state = 0;
  // Holds the domain, then the post office, then the rest. The first two may be empty but exist
  // after a successful parse, which lets other functions index them unchecked.
  std::vector<Text> parts;
};

bool parse(const void* e, Elem* out) {
  // The limit comes from the allocated size, so an element without its terminators is refused
  // instead of being read past its end.
  const size_t units = _QmmmSize(e) / 2;
  const auto* u = static_cast<const uint16_t*>(e);
  // The smallest element has two header words, two empty strings and the closing zero: 5 units.
  if (units < 5) return false;
  out->index = u[0];
  out->state = u[1];
  out->parts.clear();
  size_t i = 2;
  for (int n = 0; i < units; ++n) {
    // Domain and post office may be empty, so a zero closes the list only from the third part on.
    // After the header, D 0 0 A 0 0 parses as D, an empty post office and A.
    if (n >= 2 && u[i] == 0) return true;
    Text t;
    while (i < units && u[i]) t.push_back(u[i++]);
    if (i >= units) return false;
    ++i;
    out->parts.push_back(std::move(t));
  }
  // Reached when the block ends right after a part, without the closing zero; that is accepted
  // once domain and post office are there.
  return out->parts.size() >= 2;
}

// The reverse of parse. The cleared block already holds the zeros, so the loop only steps over
// them. A domain of 3 units with an empty post office takes 3 + 4 + 1 = 8 units.
void* build(const Elem& e) {
  size_t units = 2 + 1;
  for (const Text& t : e.parts) units += t.size() + 1;
  auto* out = static_cast<uint16_t*>(_QmmmAlloc(units * 2));
  if (!out) return nullptr;
  std::memset(out, 0, units * 2);
  out[0] = e.index;
  out[1] = e.state;
  uint16_t* p = out + 2;
  for (const Text& t : e.parts) {
    if (!t.empty()) std::memcpy(p, t.data(), t.size() * 2);
    p += t.size() + 1;
  }
  return out;
}

// The caller's element is a copy, so the change has to be written back to the list. The element
// must be at least 4 bytes long and be the one the walk currently stands on.
QmRc set_state(QmdlList* list, void* e, uint16_t state) {
  static_cast<uint16_t*>(e)[1] = state;
  return QmdlReplace(list, e, _QmmmSize(e)) ? CXE_API_ERROR : 0;
}

// For these classes no passed status is returned, no correlation entry is made and
// CxeRetPassStatus does nothing.
bool status_class(const CxeCtx* ctx) {
  return ctx->msg.msgClass == CXE_CLASS_STATUS || ctx->msg.msgClass == CXE_CLASS_ADMIN_OTHER;
}

// Sets the state of every element in one of `from` (a bit per state); with
// bits, returns that host status first. The first failing status ends it.
QmRc move_states(CxeCtx* ctx, unsigned from, uint16_t to, bool status, uint32_t bits) {
  QmdlList* list = nullptr;
  QmRc rc = 0;
  for (void* e = recip_list_first(ctx, &list); e; e = recip_list_next(list)) {
    const auto* elem = static_cast<const CxeRecipElem*>(e);
    // States of 32 and more are skipped because shifting a 32-bit value that far is undefined.
    // State 3 is tested with 1 << 3 = 8.
    if (_QmmmSize(e) >= 4 && elem->state < 32 && (from & (1u << elem->state))) {
      const QmRc st = status ? CxeRetHostStatus(ctx, elem->index, bits, nullptr) : 0;
      // The state is stored even if returning the status failed, so a later call with the same
      // mask does not report this recipient again. The status error is passed on only afterwards.
      rc = set_state(list, e, to);
      if (rc == 0) rc = st;
    }
    _QmmmFree(e);
    if (rc) break;
  }
  return rc;
}

// The element re-addressed to the reached domain when that is not its own.
void readdress(Elem* el, const Text& reached) {
  // An element that reaches its own domain, or has no reached domain, keeps its address.
  if (reached.empty() || el->parts[0] == reached) return;
  // The old domain and post office are folded into one part behind the new domain. With domain D,
  // post office P and rest A, reached through G, the parts become G, an empty post office, D.P and
  // A.
  Text own = el->parts[0];
  if (!el->parts[1].empty()) {
    own.push_back('.');
    own.insert(own.end(), el->parts[1].begin(), el->parts[1].end());
  }
  std::vector<Text> parts{reached, Text(), own};
  parts.insert(parts.end(), el->parts.begin() + 2, el->parts.end());
  el->parts = std::move(parts);
}

// Writes the classified, perhaps re-addressed element back in state 1.
QmRc take_member(QmdlList* list, void* e, const Text& reached) {
  Elem el;
  if (!parse(e, &el)) return CXE_API_ERROR;
  readdress(&el, reached);
  el.state = CXE_RECIP_PASS_GROUP;
  void* built = build(el);
  if (!built) return CXE_OUT_OF_MEMORY;
  // Re-addressing can change the element's size, so the new size is passed along. The built block
  // is freed either way, while e stays with the caller.
  const QmRc rc = QmdlReplace(list, built, _QmmmSize(built)) ? CXE_API_ERROR : 0;
  _QmmmFree(built);
  return rc;
}

// A null link_return stands for the configured gateway domain, so a missing name agrees with it,
// as does that domain itself. Once a name is recorded, a missing one no longer agrees.
bool return_names_agree(const CxePassIter* it, const uint16_t* name) {
  const uint16_t* own = it->owner->state->config.gatewayDomain;
  if (!it->link_return) return !name || (own && QmWS6Cmp(name, own) == 0);
  return name && QmWS6Cmp(name, it->link_return) == 0;
}

// Holds the strings g_ident_dest hands out for one turn of the loop. form_group swaps out those it
// keeps, and the destructor frees the others on every exit, including the early return.
struct Outs {
  uint16_t* first = nullptr;
  uint16_t* second = nullptr;
  uint16_t* third = nullptr;
  ~Outs() {
    _QmmmFree(first);
    _QmmmFree(second);
    _QmmmFree(third);
  }
};

// The first suitable open recipient starts the group, and the rest of the walk adds those with the
// same reached domain. Recipients that do not fit stay open for a later call; if none starts a
// group the result is CXE_NO_MORE.
QmRc form_group(CxePassIter* it) {
  CxeCtx* ctx = it->owner;
  if (!ctx || !ctx->state || !ctx->msg.envelope) return CXE_ARGUMENT_ERROR;
  _QmmmFree(it->foreign_name);
  it->foreign_name = nullptr;
  // Close the previous group: unwritten members wait, written ones are done.
  QmRc rc = move_states(ctx, 1u << CXE_RECIP_PASS_GROUP, CXE_RECIP_PASS_LEFT, false, 0);
  if (rc == 0)
    rc = move_states(ctx, 1u << CXE_RECIP_PASS_WRITTEN, CXE_RECIP_FINISHED, !status_class(ctx), STATUS_PASSED);
  if (rc) return rc;
  QmdlList* list = nullptr;
  Text first_reached;
  bool found = false;
  for (void* e = recip_list_first(ctx, &list); e && rc == 0; e = recip_list_next(list)) {
    if (_QmmmSize(e) < 4 || static_cast<CxeRecipElem*>(e)->state != CXE_RECIP_OPEN) {
      _QmmmFree(e);
      continue;
    }
    uint8_t kind = DEST_VIA_GATEWAY;
    Outs o;
    const bool first = !found;
    rc = first ? g_ident_dest(ctx, &e, &kind, &o.first, &o.second, &o.third)
               : g_ident_dest(ctx, &e, &kind, nullptr, &o.second, nullptr);
    // An unreachable recipient is answered and closed at once, so later groups do not meet it
    // again. As in move_states, the state is stored before a status error is passed on.
    if (rc == 0 && (kind & DEST_UNREACHABLE)) {
      const QmRc st = CxeRetHostStatus(ctx, static_cast<CxeRecipElem*>(e)->index, STATUS_UNREACHABLE, nullptr);
      rc = set_state(list, e, CXE_RECIP_UNDELIVERABLE);
      if (rc == 0) rc = st;
    } else if (rc == 0 && (kind & DEST_VIA_GATEWAY) && (o.second || (first && (kind & DEST_QUOTED)))) {
      // A quoted foreign address names no reached domain: it keeps its own.
      const Text reached = o.second ? text_of(o.second) : Text();
      if (first) {
        bool take = true;
        // Zero flags mean that no terms are set yet, so this recipient sets them. Otherwise a new
        // group may start only with the same return-path and quoted bits and, for a return path,
        // an agreeing return name.
        if (it->group_flags == 0) {
          it->group_flags = kind;
          const uint16_t* own = ctx->state->config.gatewayDomain;
          // A return name equal to our own gateway domain is not recorded; link_return then stays
          // null, which return_names_agree and put_origin read as that domain.
          if (o.third && !(own && QmWS6Cmp(o.third, own) == 0)) std::swap(it->link_return, o.third);
        } else if (((kind ^ it->group_flags) & (DEST_RETURN_PATH | DEST_QUOTED)) != 0 ||
                   ((kind & DEST_RETURN_PATH) && !return_names_agree(it, o.third))) {
          // The recipient stays open and found stays false, so the next open one is tried as the
          // start of the group.
          take = false;
        }
        if (take) {
          rc = take_member(list, e, reached);
          found = true;
          first_reached = reached;
          std::swap(it->foreign_name, o.first);
          // A quoted address forms a group of one. The early return bypasses the end of the loop,
          // so e has to be freed here.
          if (kind & DEST_QUOTED) {
            it->group_kind = PASS_GROUP_QUOTED;
            _QmmmFree(e);
            return rc;
          }
          it->group_kind = PASS_GROUP_LINK;
        }
      } else if (!(kind & DEST_QUOTED) && reached == first_reached) {
        rc = take_member(list, e, reached);
      }
    }
    _QmmmFree(e);
  }
  if (rc) return rc;
  return found ? QmRc{0} : QmRc{CXE_NO_MORE};
}

// One recipient record of the file: index, the address from its third
// element (fourth for a quoted group), post office and domain.
QmRc add_recipient(MtMsg file, const Elem& el, bool quoted_group) {
  QmfField* rec = nullptr;
  // Quoted groups take the address from the fourth part and leave post office and domain empty. If
  // there is no such part, the address becomes an empty list.
  const size_t from = quoted_group ? 3 : 2;
  std::vector<Text> rest;
  if (el.parts.size() > from) rest.assign(el.parts.begin() + static_cast<long>(from), el.parts.end());
  uint16_t* address = dup_list(rest);
  uint16_t* po = dup_text(quoted_group ? Text() : el.parts[1]);
  uint16_t* domain = dup_text(quoted_group ? Text() : el.parts[0]);
  QmRc rc = address && po && domain ? QmRc{0} : QmRc{CXE_OUT_OF_MEMORY};
  auto bytes = [](const uint16_t* b) { return static_cast<uint16_t>(_QmmmSize(b)); };
  if (rc == 0 && QmfAddFieldNum(&rec, F_INDEX, 7, 0, el.index, 2)) rc = CXE_OUT_OF_MEMORY;
  if (rc == 0 && QmfAddFieldCopy(&rec, F_ADDRESS, bytes(address), 7, 0, address)) rc = CXE_OUT_OF_MEMORY;
  if (rc == 0 && QmfAddFieldCopy(&rec, F_PO, bytes(po), 7, 0, po)) rc = CXE_OUT_OF_MEMORY;
  if (rc == 0 && QmfAddFieldCopy(&rec, F_DOMAIN, bytes(domain), 7, 0, domain)) rc = CXE_OUT_OF_MEMORY;
  if (rc == 0 && mt_MsgAddRecipientQMF(file, rec)) rc = CXE_FILE_ERROR;
  // The fields were added as copies, so these strings are still ours and are freed on success and
  // failure alike.
  _QmmmFree(address);
  _QmmmFree(po);
  _QmmmFree(domain);
  QmfFreeField(rec);
  return rc;
}

// The origin as the remote side must answer it: a return path through the
// link's return name when the group's domain is of that kind.
QmRc put_origin(CxePassIter* it, MtMsg src, MtMsg file, const uint16_t* return_path) {
  MtOriginInfo o{};
  if (mt_MsgGetOriginInfo(src, &o)) return CXE_FILE_ERROR;
  MtOriginInfo out = o;
  uint16_t* route = nullptr;
  // Only an origin that has a domain, in a group with a return path, gets a new route; in other
  // cases the origin is passed on as it was read.
  if ((o.flags & MT_ORIGIN_DOMAIN) && (it->group_flags & DEST_RETURN_PATH)) {
    // The route starts with the hop nearest the remote side. With return name R, origin domain D,
    // post office P and old route X it becomes R, D.P, X; a given return_path replaces R in quoted
    // form.
    std::vector<Text> parts;
    if (return_path) {
      parts.push_back(quoted(return_path));
    } else {
      const uint16_t* name = it->link_return ? it->link_return : it->owner->state->config.gatewayDomain;
      // Left out when it equals the origin's domain, which the next part names anyway.
      if (name && !(o.domain && QmWS6Cmp(name, o.domain) == 0)) parts.push_back(text_of(name));
    }
    Text here = text_of(o.domain);
    if ((o.flags & MT_ORIGIN_PO) && o.po && *o.po) {
      here.push_back('.');
      const Text po = text_of(o.po);
      here.insert(here.end(), po.begin(), po.end());
    }
    parts.push_back(here);
    if (o.flags & MT_ORIGIN_ROUTE) {
      std::vector<Text> old = list_of(o.route);
      parts.insert(parts.end(), old.begin(), old.end());
    }
    route = dup_list(parts);
    if (!route) {
      _QmmmFree(o.block);
      return CXE_OUT_OF_MEMORY;
    }
    out.route = route;
    // Domain and post office have moved into the route, so their flags are cleared; otherwise the
    // origin would state them twice.
    out.flags = (o.flags & ~(MT_ORIGIN_PO | MT_ORIGIN_DOMAIN)) | MT_ORIGIN_ROUTE;
  }
  // The target gets no claim on the source's block. That block and the route are freed only after
  // the call that reads them.
  out.block = nullptr;
  QmRc rc = mt_MsgSetOriginInfo(file, &out) ? QmRc{CXE_FILE_ERROR} : QmRc{0};
  _QmmmFree(route);
  _QmmmFree(o.block);
  if (rc) return rc;
  MtDestInfo d{};
  if (mt_MsgGetDestInfo(src, &d)) return CXE_FILE_ERROR;
  // Same handling as for the origin: detach the block, store the rest, then free it.
  void* block = d.block;
  d.block = nullptr;
  rc = mt_MsgSetDestInfo(file, &d) ? QmRc{CXE_FILE_ERROR} : QmRc{0};
  _QmmmFree(block);
  return rc;
}

// A given dir wins over path: the file gets a new name there, and its full path is written back
// into dir, which must therefore have room for it. With a null dir the file is created at path.
QmRc write_file(CxePassIter* it, const char* path, char* dir, const uint16_t* return_path) {
  CxeCtx* ctx = it->owner;
  auto src = static_cast<MtMsg>(ctx->msg.transportMsg);
  if (!src) return CXE_ARGUMENT_ERROR;
  MtMsg file = nullptr;
  if (dir) {
    if (mt_FileCreate(dir, &file, 0, 0, 1, 0, 0)) return CXE_FILE_ERROR;
    if (!file) return QM_NO_MEMORY;
    if (QmioPathCopy(dir, mt_MsgFilePath(file))) {
      (void)mt_MsgCloseDelete(&file, 1, 0);  // nothing was written yet
      return CXE_FILE_ERROR;
    }
  } else if (!path || mt_FileCreate(path, &file, 0, 0, 0, 0, 0)) {
    return CXE_FILE_ERROR;
  }
  QmRc rc = copy_content(src, file);
  if (rc == 0) rc = put_origin(it, src, file, return_path);
  QmdlList* list = nullptr;
  for (void* e = recip_list_first(ctx, &list); e && rc == 0; e = recip_list_next(list)) {
    Elem el;
    // Members set aside from groups that were formed but not written go into this file too.
    if (parse(e, &el) && (el.state == CXE_RECIP_PASS_GROUP || el.state == CXE_RECIP_PASS_LEFT))
      rc = add_recipient(file, el, it->group_kind == PASS_GROUP_QUOTED);
    _QmmmFree(e);
  }
  // A failed write leaves no file: it is only written by the close.
  if (rc) {
    (void)mt_MsgCloseDelete(&file, 1, 0);  // the failure is what the caller hears
    return rc;
  }
  if (mt_MsgClose(file)) return CXE_FILE_ERROR;
  // States change only after the close succeeded, so after a failed write the members can still be
  // deferred or answered.
  return move_states(ctx, (1u << CXE_RECIP_PASS_GROUP) | (1u << CXE_RECIP_PASS_LEFT), CXE_RECIP_PASS_WRITTEN,
                     false, 0);
}

}  // namespace

// Overwrites the pointers without freeing them, so an iterator already in use needs pass_iter_free
// first.
void pass_iter_init(CxePassIter* it) {
  if (it) *it = CxePassIter{};
}

// Releases and clears the two owned strings, so a repeated call is harmless; the other fields keep
// their values.
void pass_iter_free(CxePassIter* it) {
  if (!it) return;
  _QmmmFree(it->foreign_name);
  _QmmmFree(it->link_return);
  it->foreign_name = nullptr;
  it->link_return = nullptr;
}

// Clearing the flags lets the first recipient set new terms. The old strings are freed on the way,
// so the iterator must have been through pass_iter_init before its first use.
static QmRc CxeGetFirstPass_run(CxeCtx* ctx, CxePassIter* it) {
  if (!ctx || !it || !ctx->msg.envelope) return CXE_ARGUMENT_ERROR;
  it->owner = ctx;
  it->group_flags = 0;
  _QmmmFree(it->link_return);
  it->link_return = nullptr;
  return form_group(it);
}

static QmRc CxeGetNextPass_run(CxePassIter* it) {
  if (!it || !it->owner) return CXE_ARGUMENT_ERROR;
  // A quoted group ends the iteration for as long as its flags stand. CxePutPassMsg clears them,
  // so after a write the next call may look for another group.
  if (it->group_flags & DEST_QUOTED) return CXE_NO_MORE;
  return form_group(it);
}

static QmRc CxePutPassMsg_run(CxePassIter* it, const char* path, char* dir, const uint16_t* return_path,
                              CxeCorrHandle* handle, const char* fgn_id, uint32_t fgn_id_len) {
  if (!it || !it->owner || !it->owner->state) return CXE_ARGUMENT_ERROR;
  CxeCtx* ctx = it->owner;
  const bool correlate = handle && fgn_id && fgn_id_len && !status_class(ctx);
  QmRc rc = write_file(it, path, dir, return_path);
  // Runs only once the file is written. If it fails the error is returned, though the members are
  // already marked as written.
  if (rc == 0 && correlate && ctx->state->desc.useCorrelation == 1)
    rc = CxeCorrOutAddFgnMsgId(ctx, handle, fgn_id, static_cast<uint16_t>(fgn_id_len));
  // Reset whether or not the write succeeded, so the next group sets its own terms.
  it->group_flags = 0;
  _QmmmFree(it->link_return);
  it->link_return = nullptr;
  return rc;
}

static QmRc CxeRetPassStatus_run(CxeCtx* ctx, int include_sent, uint32_t status_bits) {
  if (!ctx || !ctx->state) return CXE_ARGUMENT_ERROR;
  if (status_class(ctx)) return 0;
  unsigned from = 1u << CXE_RECIP_PASS_GROUP;
  // Without include_sent only the current unwritten group is answered; written members and those
  // set aside keep their states.
  if (include_sent) from |= (1u << CXE_RECIP_PASS_LEFT) | (1u << CXE_RECIP_PASS_WRITTEN);
  return move_states(ctx, from, CXE_RECIP_FINISHED, true, status_bits);
}

static QmRc CxeDeferPass_run(CxeCtx* ctx) {
  if (!ctx) return CXE_ARGUMENT_ERROR;
  const unsigned from =
      (1u << CXE_RECIP_PASS_GROUP) | (1u << CXE_RECIP_PASS_LEFT) | (1u << CXE_RECIP_PASS_WRITTEN);
  // Written members are deferred as well, and no host status is returned. This must come before
  // the next group is formed, because that finishes the written ones and this mask no longer
  // matches them.
  return move_states(ctx, from, CXE_RECIP_DEFERRED, false, 0);
}

// The exported functions are thin wrappers: argument checks and early returns sit in the matching
// _run function, so the result passes through the trace in one place.
QmRc CxeGetFirstPass(CxeCtx* ctx, CxePassIter* it) {
  CxeTraceScope trace(ctx, PASS_TRACE_TAG, "CxeGetFirstPass");
  return trace(CxeGetFirstPass_run(ctx, it));
}

QmRc CxeGetNextPass(CxePassIter* it) {
  // The iterator has not been checked yet, so a null one is allowed for here and rejected by the
  // _run function.
  CxeTraceScope trace(it ? it->owner : nullptr, PASS_TRACE_TAG, "CxeGetNextPass");
  return trace(CxeGetNextPass_run(it));
}

QmRc CxePutPassMsg(CxePassIter* it, const char* path, char* dir, const uint16_t* return_path,
                   CxeCorrHandle* handle, const char* fgn_id, uint32_t fgn_id_len) {
  CxeTraceScope trace(it ? it->owner : nullptr, PASS_TRACE_TAG, "CxePutPassMsg");
  return trace(CxePutPassMsg_run(it, path, dir, return_path, handle, fgn_id, fgn_id_len));
}

QmRc CxeRetPassStatus(CxeCtx* ctx, int include_sent, uint32_t status_bits) {
  CxeTraceScope trace(ctx, PASS_TRACE_TAG, "CxeRetPassStatus");
  return trace(CxeRetPassStatus_run(ctx, include_sent, status_bits));
}

QmRc CxeDeferPass(CxeCtx* ctx) {
  CxeTraceScope trace(ctx, PASS_TRACE_TAG, "CxeDeferPass");
  return trace(CxeDeferPass_run(ctx));
}
