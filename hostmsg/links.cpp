// Domain and post-office types, the gateway's domain links, and the
// destination kind of a recipient element.
#include "hostmsg/links.h"

#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/state.h"
#include "hostmsg/addr.h"
#include "hostmsg/dirread.h"
#include "hostmsg/text16.h"

namespace {

using text16::dup_text;
using text16::Text;
using text16::text_of;

// Directory numbers of the records read here.
constexpr uint16_t DOMAIN_TYPE = 201, DOMAIN_INDEX = 232;
constexpr uint16_t PO_TYPE = 204, PO_INDEX = 233;
constexpr uint16_t LINK_TYPE = 227, LINK_INDEX = 264;
constexpr uint16_t F_DOMAIN = 50035, F_PO = 50062, F_DOMAIN_KIND = 50161, F_PO_KIND = 50168;
constexpr uint16_t F_TARGET = 50162, F_LINK_KIND = 50121, F_VIA = 50120, F_FOREIGN_ID = 50077, F_RETURN = 50167;
constexpr uint32_t LINK_INDIRECT = 2, LINK_GATEWAY = 3;
constexpr size_t NO_DOT = static_cast<size_t>(-1);

// An element list of `parts` (each ended by 0, the whole by one more 0).
uint16_t* dup_list(const std::vector<Text>& parts, size_t from) {
  // The count starts at 1 for the closing 0: the strings "AB" and "C" take 1 + 3 + 2 = 6 units,
  // laid out as A B 0 C 0 0.
  size_t units = 1;
  for (size_t i = from; i < parts.size(); ++i) units += parts[i].size() + 1;
  auto* out = static_cast<uint16_t*>(_QmmmAlloc(units * 2));
  if (!out) return nullptr;
  uint16_t* p = out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!parts[i].empty()) std::memcpy(p, parts[i].data(), parts[i].size() * 2);
    p += parts[i].size();
    *p++ = 0;
  }
  *p = 0;
  return out;
}

// A null `b` matches nothing, so a gateway domain that is not set is never taken as the own one.
// The text is copied to gain the ending 0 the comparison needs.
bool same(const Text& a, const uint16_t* b) {
  if (!b) return false;
  Text t = a;
  t.push_back(0);
  return QmWS6Cmp(t.data(), b) == 0;
}

// The strings of a recipient element: domain and post office by position,
// then the element list from the third string on.
bool parse_element(const void* element, uint16_t head[2], std::vector<Text>* parts) {
  // The element carries no length of its own; its size is that of its memory block, so the pointer
  // must be the start of a _Qmmm block.
  const size_t units = _QmmmSize(element) / 2;
  const auto* u = static_cast<const uint16_t*>(element);
  // The least possible element is two head units and the terminators of an empty domain and an
  // empty post office.
  if (units < 4) return false;
  head[0] = u[0];
  head[1] = u[1];
  size_t i = 2;
  auto take = [&](Text* t) {
    while (i < units && u[i]) t->push_back(u[i++]);
    // A string that reaches the end of the block without its 0 makes the whole element invalid.
    if (i >= units) return false;
    ++i;
    return true;
  };
  Text domain, po;
  if (!take(&domain) || !take(&po)) return false;
  parts->push_back(std::move(domain));
  parts->push_back(std::move(po));
  // An empty string ends the list, and so does the end of the block; units after the closing 0 are
  // ignored.
  while (i < units && u[i]) {
    Text t;
    if (!take(&t)) return false;
    parts->push_back(std::move(t));
  }
  return true;
}

void* build_element(const uint16_t head[2], const std::vector<Text>& parts) {
  size_t units = 2 + 1;  // head, final 0
  for (const Text& t : parts) units += t.size() + 1;
  // With "D" and "P" alone this gives 3 + 2 + 2 + 1 = 8 units: the head, D 0, P 0, then two zeros
  // for the empty list.
  if (parts.size() < 3) units += 1;  // an empty rest list still ends
  auto* out = static_cast<uint16_t*>(_QmmmAlloc(units * 2));
  if (!out) return nullptr;
  // The copy loop writes no terminators; it steps over units that must already be zero.
  std::memset(out, 0, units * 2);
  out[0] = head[0];
  out[1] = head[1];
  uint16_t* p = out + 2;
  for (const Text& t : parts) {
    if (!t.empty()) std::memcpy(p, t.data(), t.size() * 2);
    p += t.size() + 1;
  }
  return out;
}

// A double-quoted text without its quotes; a backslash takes the character
// after it, and a lone one at the end is dropped.
Text unquote(const Text& t) {
  Text out;
  size_t end = t.size();
  // The closing quote goes before escapes are read, and a lone quote is not counted as both ends.
  // The loop starts at 1 to skip the opening quote, so the caller must pass text that begins with
  // one.
  if (end > 1 && t[end - 1] == '"') --end;
  for (size_t i = 1; i < end; ++i) {
    if (t[i] == '\\') {
      if (++i >= end) break;
    }
    out.push_back(t[i]);
  }
  return out;
}

// `list` owns the record of the last link read; pointers to that record hold only as long as this
// object does.
struct Link {
  bool found = false;
  uint32_t kind = 0;
  Text reached;  // the domain the last link names
  CxeDirList list;
};

// The link from the gateway's domain to `target`, indirect links followed
// at most CXE_LINK_HOPS_MAX times (a longer chain or a cycle: no link).
QmRc read_link(CxeCtx* ctx, const Text& target, bool follow, Link* link) {
  const CxeConfigState& c = ctx->state->config;
  Text current = target;
  // The first pass reads the target's own link, so 16 hops allow up to 17 directory reads.
  for (int hop = 0; hop <= CXE_LINK_HOPS_MAX; ++hop) {
    Text key = current;
    key.push_back(0);
    if (QmRc rc = cxe_dir_read(ctx, LINK_TYPE, LINK_INDEX,
                               {{F_TARGET, key.data(), 0}, {F_DOMAIN, c.gatewayDomain, 0}}, &link->list))
      return rc;
    // `kind` may still hold the value of an earlier hop here, so callers must test `found` before
    // `kind`.
    if (link->list.empty()) return 0;
    const QmfField* rec = link->list.record(0);
    if (!rec) return CXE_OUT_OF_MEMORY;
    if (!cxe_dir_number(rec, F_LINK_KIND, &link->kind)) return CXE_API_ERROR;
    // Without `follow` an indirect link is itself the answer, and the caller sees its kind.
    if (link->kind != LINK_INDIRECT || !follow) {
      link->found = true;
      // This is the domain whose link ended the search: if A goes indirectly via B and B has a
      // gateway link, it is B.
      link->reached = current;
      return 0;
    }
    QmRc rc = 0;
    uint16_t* via = cxe_dir_text(rec, F_VIA, &rc);
    if (!via) return CXE_OUT_OF_MEMORY;
    current = text_of(via);
    _QmmmFree(via);
  }
  link->list.reset();
  return 0;  // too long or a cycle: no link
}

bool through_own_po(CxeCtx* ctx, const QmfField* rec, bool* short_r = nullptr) {
  QmRc rc = 0;
  uint16_t* po = cxe_dir_text(rec, F_PO, &rc);
  if (short_r) *short_r = rc != 0;  // no memory for the text: no answer to keep
  const bool own = po && ctx->state->config.gatewayPo && QmWS6Cmp(po, ctx->state->config.gatewayPo) == 0;
  if (po) _QmmmFree(po);
  return own;
}

}  // namespace

QmRc get_domain_type(CxeCtx* ctx, const uint16_t* domain, uint16_t* type) {
  *type = 0;
  CxeDirList list;
  if (QmRc rc = cxe_dir_read(ctx, DOMAIN_TYPE, DOMAIN_INDEX, {{F_DOMAIN, domain, 0}}, &list)) return rc;
  // An unknown domain is an answer and not a failure; g_ident_dest turns the 0 left in *type into
  // DEST_UNREACHABLE.
  if (list.empty()) return 0;
  uint32_t v = 0;
  if (!cxe_dir_number(list.record(0), F_DOMAIN_KIND, &v)) return CXE_API_ERROR;
  *type = static_cast<uint16_t>(v);
  return 0;
}

QmRc get_host_type(CxeCtx* ctx, const uint16_t* domain, const uint16_t* post_office, uint16_t* type) {
  *type = 0;
  CxeDirList list;
  if (QmRc rc = cxe_dir_read(ctx, PO_TYPE, PO_INDEX, {{F_DOMAIN, domain, 0}, {F_PO, post_office, 0}}, &list))
    return rc;
  // Unlike get_domain_type, a missing record is reported, so the caller can tell it from a type of
  // 0.
  if (list.empty()) return CXE_NOT_FOUND;
  uint32_t v = 0;
  if (!cxe_dir_number(list.record(0), F_PO_KIND, &v)) return CXE_API_ERROR;
  *type = static_cast<uint16_t>(v);
  return 0;
}

namespace {

// Whether `domain` has a link through this gateway (CxeGetDomainLink without
// a record), each answer kept while the directory stays the same.
QmRc domain_linked(CxeCtx* ctx, const uint16_t* domain) {
  const CxeConfigState& c = ctx->state->config;
  // Taken before the directory is read, so an answer worked out while the directory changes is
  // kept under the earlier generation.
  const uint64_t generation = cxe_dir_generation(ctx);
  // The answer depends on the gateway's own domain and post office as well, so both are part of
  // the key.
  std::string key = "L";
  cxe_dir_key_text(&key, domain);
  cxe_dir_key_text(&key, c.gatewayDomain);
  cxe_dir_key_text(&key, c.gatewayPo);
  std::string kept;
  // An empty kept text means linked, "-" means not linked.
  if (cxe_dir_kept(ctx, generation, key, &kept)) return kept.empty() ? 0 : CXE_NOT_FOUND;
  Link link;
  if (QmRc rc = read_link(ctx, text_of(domain), true, &link)) return rc;
  bool short_of_memory = false;
  const bool linked =
      link.found && link.kind == LINK_GATEWAY && through_own_po(ctx, link.list.record(0), &short_of_memory);
  if (!short_of_memory) cxe_dir_keep(ctx, generation, key, linked ? "" : "-");
  return linked ? 0 : CXE_NOT_FOUND;
}

}  // namespace

QmRc CxeGetDomainLink(CxeCtx* ctx, const uint16_t* domain, CxeAddr* addr) {
  // The old id goes before any check, so no failure below leaves the id of a previous domain in
  // `addr`.
  if (addr && addr->linkForeignId) {
    _QmmmFree(addr->linkForeignId);
    addr->linkForeignId = nullptr;
  }
  if (!domain) return CXE_ARGUMENT_ERROR;
  // A yes or no can come from the kept answers; the foreign id needs the link record, so that path
  // reads the directory.
  if (!addr) return domain_linked(ctx, domain);
  Link link;
  if (QmRc rc = read_link(ctx, text_of(domain), true, &link)) return rc;
  if (!link.found || link.kind != LINK_GATEWAY) return CXE_NOT_FOUND;
  const QmfField* rec = link.list.record(0);
  if (!through_own_po(ctx, rec)) return CXE_NOT_FOUND;
  if (addr) {
    QmRc rc = 0;
    addr->linkForeignId = cxe_dir_text(rec, F_FOREIGN_ID, &rc);
    if (rc) return rc;
  }
  return 0;
}

QmRc CxeGetLinkReturn(CxeCtx* ctx, const uint16_t* domain, uint16_t** link_return) {
  if (!link_return) return CXE_ARGUMENT_ERROR;
  *link_return = nullptr;
  if (!domain) return 0;
  Link link;
  if (QmRc rc = read_link(ctx, text_of(domain), false, &link)) return rc;
  // No link, an indirect one or another post office's link all mean "no return name": 0 with a
  // null output.
  if (!link.found || link.kind != LINK_GATEWAY || !through_own_po(ctx, link.list.record(0))) return 0;
  QmRc rc = 0;
  *link_return = cxe_dir_text(link.list.record(0), F_RETURN, &rc);
  return rc;
}

// Strips the gateway's own domain off the front until another domain or a local user is left, then
// classifies by link and domain type. Results are held locally until the new element is built, so
// a failure leaves the caller's element as it was.
QmRc g_ident_dest(CxeCtx* ctx, void** element, uint8_t* kind, uint16_t** first, uint16_t** second,
                  uint16_t** third) {
  for (uint16_t** out : {first, second, third})
    if (out) *out = nullptr;
  const uint8_t mask = *kind;
  uint16_t head[2];
  std::vector<Text> parts;
  if (!element || !*element || !parse_element(*element, head, &parts)) return CXE_ARGUMENT_ERROR;
  // One trailing dot is dropped from the last string, "A.B." becoming "A.B", so the split at the
  // last dot below does not yield an empty post office.
  if (!parts.back().empty() && parts.back().back() == '.') parts.back().pop_back();
  const uint16_t* own = ctx->state->config.gatewayDomain;
  uint8_t result = 0;
  std::vector<uint16_t*> outs(3, nullptr);
  QmRc rc = 0;
  // Any null becomes CXE_OUT_OF_MEMORY, which is why optional fields are located before their text
  // is fetched.
  auto set_out = [&](size_t i, uint16_t* value) {
    if (!value) rc = CXE_OUT_OF_MEMORY;
    outs[i] = value;
  };
  // Every turn of the loop takes text out of the list or ends it.
  for (;;) {
    if (same(parts[0], own)) {
      if (parts.size() < 3 || parts[2].empty()) {
        result = DEST_IN_HOST;
        break;
      }
      const Text third_part = parts[2];
      if (third_part[0] == '"') {
        // Strings after the quoted one mean it still has to pass the gateway; alone it names
        // someone in the host.
        result = parts.size() > 3 ? (DEST_VIA_GATEWAY | DEST_RETURN_PATH) : (DEST_IN_HOST | DEST_RETURN_PATH);
        if ((mask & result & 0x03) && first) {
          set_out(0, dup_text(unquote(third_part)));
          result |= DEST_QUOTED;
        }
        break;
      }
      size_t dot = NO_DOT;
      // The last dot splits domain from post office: {own, PO, "USER.HOST.NET", "X"} becomes
      // {"USER.HOST", "NET", "X"}, and the loop looks at the new domain.
      for (size_t i = third_part.size(); i-- > 0;)
        if (third_part[i] == '.') {
          dot = i;
          break;
        }
      std::vector<Text> next;
      if (dot != NO_DOT) {
        next.emplace_back(third_part.begin(), third_part.begin() + static_cast<long>(dot));
        next.emplace_back(third_part.begin() + static_cast<long>(dot) + 1, third_part.end());
      } else if (parts.size() == 3) {
        parts = {Text(), third_part};
        result = DEST_IN_HOST;
        break;
      } else {
        // Without a dot the string becomes the domain with an empty post office: {own, PO, "NET",
        // "U"} becomes {"NET", "", "U"}.
        next.push_back(third_part);
        next.emplace_back();
      }
      next.insert(next.end(), parts.begin() + 3, parts.end());
      parts = std::move(next);
      continue;
    }
    Link link;
    if ((rc = read_link(ctx, parts[0], true, &link))) break;
    if (!link.found || (link.kind != LINK_INDIRECT && link.kind != LINK_GATEWAY)) {
      result = DEST_IN_HOST | DEST_RETURN_PATH;
      // A name standing alone is moved to the post office position: {"NET", ""} becomes {"",
      // "NET"}.
      if (parts.size() == 2 && parts[1].empty()) parts = {Text(), parts[0]};
      if (first && parts.size() > 2) set_out(0, dup_list(parts, 2));
      break;
    }
    // The type is asked of the domain at the end of the link chain, not of the one addressed.
    Text reached = link.reached;
    reached.push_back(0);
    uint16_t domain_type = 0;
    if ((rc = get_domain_type(ctx, reached.data(), &domain_type))) break;
    switch (domain_type) {
      case 1:
      case 2:
        result = DEST_VIA_GATEWAY;
        break;
      case 3:
        result = DEST_VIA_GATEWAY | DEST_RETURN_PATH;
        break;
      case 4:
        result = DEST_IN_HOST | DEST_RETURN_PATH;
        break;
      case 5:
        result = DEST_IN_HOST | DEST_RETURN_PATH | DEST_TYPE5;
        break;
      default:
        result = DEST_UNREACHABLE;
        break;
    }
    // No outputs are given for an unreachable domain, but the element is still rebuilt and the
    // call returns 0.
    if (result == DEST_UNREACHABLE) break;
    const QmfField* rec = link.list.record(0);
    if ((result & DEST_RETURN_PATH) && (mask & result & 0x03) && third && QmfLocateField(F_RETURN, rec))
      set_out(2, cxe_dir_text(rec, F_RETURN, &rc));
    // The outputs change meaning with the branch: via the gateway, `first` is the foreign id and
    // `second` the reached domain; in the host, `first` is the rest list and `second` the foreign
    // id. For type 3 the result is 0x09, so a mask of 0x02 fills neither.
    if (mask & result & DEST_VIA_GATEWAY) {
      if (first && QmfLocateField(F_FOREIGN_ID, rec)) set_out(0, cxe_dir_text(rec, F_FOREIGN_ID, &rc));
      if (second) set_out(1, dup_text(link.reached));
    } else if (mask & result & DEST_IN_HOST) {
      if (first && parts.size() > 2) set_out(0, dup_list(parts, 2));
      if (second && QmfLocateField(F_FOREIGN_ID, rec)) set_out(1, cxe_dir_text(rec, F_FOREIGN_ID, &rc));
    }
    break;
  }
  void* rebuilt = rc == 0 ? build_element(head, parts) : nullptr;
  if (rc == 0 && !rebuilt) rc = CXE_OUT_OF_MEMORY;
  if (rc) {
    for (uint16_t* p : outs)
      if (p) _QmmmFree(p);
    return rc;
  }
  // Nothing can fail from here on, so the old element may be freed and the outputs handed over.
  _QmmmFree(*element);
  *element = rebuilt;
  uint16_t** targets[3] = {first, second, third};
  for (size_t i = 0; i < 3; ++i) {
    if (targets[i]) {
      *targets[i] = outs[i];
    } else if (outs[i]) {
      _QmmmFree(outs[i]);
    }
  }
  *kind = result;
  return 0;
}
