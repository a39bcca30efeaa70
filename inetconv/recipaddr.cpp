// The Internet address of one recipient of a host message.
#include "inetconv/recipaddr.h"

#include <cstring>
#include <vector>

#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/addrfind.h"
#include "hostmsg/links.h"
#include "inetconv/addrform.h"
#include "inetconv/agent.h"

namespace {

constexpr const char* TAG = "SmtpSend";
constexpr size_t ADDRESS_MAX = 255;
constexpr size_t LOCAL_MAX = 254;

void drop(uint16_t** field) {
  _QmmmFree(*field);
  *field = nullptr;
}

void replace(uint16_t** field, uint16_t* value) {
  _QmmmFree(*field);
  *field = value;
}

// A new text "a.b"; null without memory.
uint16_t* join_dot(const uint16_t* a, size_t a_len, const uint16_t* b) {
  const size_t b_len = ws6_len(b);
  auto* out = static_cast<uint16_t*>(_QmmmAlloc((a_len + 1 + b_len + 1) * sizeof(uint16_t)));
  if (!out) return nullptr;
  std::memcpy(out, a, a_len * sizeof(uint16_t));
  out[a_len] = '.';
  std::memcpy(out + a_len + 1, b, (b_len + 1) * sizeof(uint16_t));
  return out;
}

uint16_t* dup_n(const uint16_t* text, size_t n) {
  auto* out = static_cast<uint16_t*>(_QmmmAlloc((n + 1) * sizeof(uint16_t)));
  if (!out) return nullptr;
  std::memcpy(out, text, n * sizeof(uint16_t));
  out[n] = 0;
  return out;
}

// The last "." that stands outside double quotes (a backslash inside quotes
// takes the next character with it); -1 when there is none.
long last_outer_dot(const uint16_t* text) {
  long dot = -1;
  bool quoted = false;
  for (long i = 0; text[i]; ++i) {
    if (quoted && text[i] == '\\' && text[i + 1]) {
      ++i;
      continue;
    }
    if (text[i] == '"') quoted = !quoted;
    if (!quoted && text[i] == '.') dot = i;
  }
  return dot;
}

bool is_own(const CxeCtx* ctx, const CxeAddr* addr) {
  const CxeConfigState& c = ctx->state->config;
  return ws6_cmp_null_safe(addr->domain, c.gatewayDomain) == 0 &&
         ws6_cmp_null_safe(addr->postOffice, c.gatewayPo) == 0;
}

// Whether the record's domain has a link through this gateway: 0, or a
// failed directory read, which is never taken for "no link" (the message is
// tried again rather than sent to a made-up address). A link entry without
// its kind is no link: it stays so on every try.
QmRc linked(CxeCtx* ctx, const CxeAddr* addr, bool* linked_r) {
  *linked_r = false;
  if (!addr->domain) return 0;
  const QmRc rc = CxeGetDomainLink(ctx, addr->domain, nullptr);
  *linked_r = rc == 0;
  return rc == CXE_NOT_FOUND || rc == CXE_API_ERROR ? 0 : rc;
}

// The user id, moved into the alias-user slot.
void user_to_alias(CxeAddr* addr) {
  replace(&addr->userForeignName, addr->userId);
  addr->userId = nullptr;
}

// Builds the text of step 5 from the rewritten record; host may be null.
QmRc build_text(CxeCtx* ctx, CxeAddr* addr, const uint16_t* host, char* out) {
  bool too_long = false, missing = false;
  auto note = [&](int r) {
    too_long |= r == ADDR_FORM_TOO_LONG;
    missing |= r == ADDR_FORM_MISSING;
  };
  if (addr->userForeignName)
    note(AppendHostWText(out, addr->userForeignName, LOCAL_MAX));
  else
    note(AppendHostWEncoded(out, addr->userId, LOCAL_MAX, 0));
  if (!out[0] && !too_long) missing = true;  // no local part: no address
  // "@" and a host text; the host is cleaned on a copy, since it may be an
  // element of the foreign-part list.
  auto at_host = [&](const uint16_t* h) {
    const size_t len = std::strlen(out);
    if (len + 1 > ADDRESS_MAX) {
      too_long = true;
      return;
    }
    std::vector<uint16_t> copy(h, h + ws6_len(h) + 1);
    out[len] = '@';
    out[len + 1] = 0;
    note(AppendHostWText(out, copy.data(), ADDRESS_MAX));
    if (!out[len + 1] && !too_long) missing = true;  // "@" alone ends no address
  };
  if (!too_long && !missing) {
    if (addr->foreignParts && host) at_host(host);
    if (!std::strchr(out, '@') && !std::strchr(out, '!')) {
      const CxeConfigState& c = ctx->state->config;
      if (host) {
        at_host(host);
      } else if (addr->postOffice && ws6_cmp_null_safe(addr->domain, c.gatewayDomain) != 0) {
        at_host(addr->postOffice);
      } else {
        const char* domain = agent_record(ctx)->internetDomain;
        const size_t len = std::strlen(out);
        if (len + 1 + std::strlen(domain) > ADDRESS_MAX) {
          too_long = true;
        } else {
          out[len] = '@';
          std::memcpy(out + len + 1, domain, std::strlen(domain) + 1);
        }
      }
    }
  }
  if (missing) return QM_NO_MEMORY;
  return too_long ? CX_UNDELIVERABLE : 0;
}

// Steps 3 and 4: the record rewritten so that the alias user (or user id)
// and the host spell the address. *send_r: the address is a host user's
// and was built by the address forms already.
QmRc rewrite(CxeCtx* ctx, CxeAddr* addr, const uint16_t** host_r, bool* send_r, char* out) {
  if (addr->foreignParts) {
    const int split = SplitForeignParts(ctx, addr);
    if (split < 0) return QM_NO_MEMORY;
    if (split > 0) drop(&addr->poForeignName);
  }
  const uint16_t* host = addr->poForeignName;
  bool has_link = false;
  if (is_own(ctx, addr)) {
    if (addr->foreignParts) host = addr->foreignParts;
  } else if (FindMimeDomain(ctx, addr, nullptr) == 0) {
    drop(&addr->postOffice);
  } else if (QmRc rc = linked(ctx, addr, &has_link)) {
    return rc;
  } else if (has_link) {
    if (CountForeignParts(addr->foreignParts) == 2) {
      drop(&addr->postOffice);
      if (addr->userId) {
        if (QmRc rc = PrependForeignPart(&addr->userId, addr->foreignParts, 2)) return rc;
        user_to_alias(addr);
      }
      host = addr->foreignParts;
    } else if (addr->foreignParts && addr->postOffice) {
      if (addr->userId) {
        if (QmRc rc = PrependForeignPart(&addr->userId, addr->foreignParts, 1)) return rc;
        drop(&addr->foreignParts);
        user_to_alias(addr);
      }
    } else if (!addr->postOffice) {
      if (!addr->userForeignName) user_to_alias(addr);
      if (addr->foreignParts) host = addr->foreignParts;
    }
  } else {
    if (addr->domain && addr->postOffice && addr->userId && !addr->foreignParts) {
      drop(&addr->linkForeignId);
      QmRc status = CXE_NOT_FOUND;
      const QmRc rc = CxeAddrFind(ctx, CXE_FIND_DOMAIN | CXE_FIND_PO | CXE_FIND_USER,
                                  CXE_ATTR_PO_ALIAS | CXE_ATTR_USER_ALIAS | CXE_ATTR_NAME, CXE_PICK_LOCAL, nullptr,
                                  ctx->state->config.gatewayAddress, addr, &status);
      if (rc == 0) {
        *send_r = true;
        return TransformSendAddrToSmtp(ctx, addr, out);
      }
      if (rc != CXE_NOT_FOUND) return rc;
    }
    if (addr->postOffice) {
      if (addr->domain) {
        uint16_t* joined = join_dot(addr->domain, ws6_len(addr->domain), addr->postOffice);
        if (!joined) return QM_NO_MEMORY;
        replace(&addr->postOffice, joined);
        drop(&addr->domain);
      }
      uint16_t* alias = dup_n(addr->postOffice, ws6_len(addr->postOffice));
      if (!alias) return QM_NO_MEMORY;
      replace(&addr->poForeignName, alias);
    }
    host = addr->poForeignName;
    if (addr->userId) {
      if (QmRc rc = PrependForeignPart(&addr->userId, addr->foreignParts, 1)) return rc;
      user_to_alias(addr);
    }
  }
  *host_r = host;
  return 0;
}

}  // namespace

int CountForeignParts(const uint16_t* parts) {
  int n = 0;
  for (const uint16_t* p = parts; p && *p; p = ws6_list_next(p)) ++n;
  return n;
}

QmRc PrependForeignPart(uint16_t** text, const uint16_t* parts, int n) {
  if (!*text || n < 1 || CountForeignParts(parts) < n) return 0;
  const uint16_t* part = ws6_list_skip(parts, n - 1);
  uint16_t* joined = join_dot(part, ws6_len(part), *text);
  if (!joined) return QM_NO_MEMORY;
  replace(text, joined);
  return 0;
}

int FindMimeDomain(CxeCtx* ctx, const CxeAddr* addr, uint16_t* mime_r) {
  if (!addr->domain || !addr->postOffice) return 1;
  const AgentRecord* a = agent_record(ctx);
  const struct {
    uint16_t* const* domains;
    uint16_t* const* postOffices;
    uint16_t mime;
  } lists[] = {{a->mimeDomains, a->mimePostOffices, 1}, {a->plainDomains, a->plainPostOffices, 0}};
  for (const auto& list : lists) {
    for (uint32_t i = 0; i < AGENT_MIME_LIST && list.domains[i]; ++i) {
      if (ws6_cmp_null_safe(list.domains[i], addr->domain) ||
          ws6_cmp_null_safe(list.postOffices[i], addr->postOffice))
        continue;
      if (mime_r) *mime_r = list.mime;
      return 0;
    }
  }
  return 1;
}

int SplitForeignParts(CxeCtx* ctx, CxeAddr* addr) {
  if (!addr->foreignParts || !*addr->foreignParts) return 0;
  if (FindMimeDomain(ctx, addr, nullptr) != 0 && !is_own(ctx, addr)) return 0;
  const uint16_t* first = addr->foreignParts;
  const size_t len = ws6_len(first);
  const long dot = last_outer_dot(first);
  uint16_t* domain = dot < 0 ? nullptr : dup_n(first, static_cast<size_t>(dot));
  uint16_t* post_office = dot < 0 ? dup_n(first, len) : dup_n(first + dot + 1, len - dot - 1);
  if ((dot >= 0 && !domain) || !post_office) {
    _QmmmFree(domain);
    _QmmmFree(post_office);
    return -1;
  }
  // The rest of the list moves to the front of the same block.
  const uint16_t* rest = ws6_list_next(first);
  if (*rest) {
    const size_t units = ws6_list_len(rest) + 1;
    std::memmove(addr->foreignParts, rest, units * sizeof(uint16_t));
  } else {
    drop(&addr->foreignParts);
  }
  replace(&addr->domain, domain);
  replace(&addr->postOffice, post_office);
  if (!addr->foreignParts) return 0;
  const int more = SplitForeignParts(ctx, addr);
  return more < 0 ? -1 : 1 + more;
}

QmRc TransformRecpAddrToSmtp(CxeCtx* ctx, CxeAddr* addr, char* out) {
  CxeTraceEnter(ctx, TAG, "TransformRecpAddrToSmtp");
  out[0] = 0;
  QmRc rc = 0;
  bool has_link = false;
  bool host_user = !addr->deliver && (addr->poForeignName || addr->postOffice || !addr->domain);
  if (!host_user && !addr->deliver) {
    rc = linked(ctx, addr, &has_link);
    host_user = rc == 0 && !has_link;
  }
  if (rc == 0) {
    if (host_user) {
      rc = TransformSendAddrToSmtp(ctx, addr, out);
    } else {
      const uint16_t* host = nullptr;
      bool sent = false;
      rc = rewrite(ctx, addr, &host, &sent, out);
      if (rc == 0 && !sent) rc = build_text(ctx, addr, host, out);
    }
  }
  CxeTraceExit(ctx, TAG, "TransformRecpAddrToSmtp", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}
