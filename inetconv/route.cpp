// The route table and the address patterns.
#include "inetconv/route.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/addrsyntax.h"
#include "cxenv1a/qmmem.h"
#include "engine/log.h"
#include "engine/state.h"
#include "inetconv/agent.h"
#include "inetconv/cfgfile.h"
#include "tolvane_strings.h"

namespace {

struct RouteRead {
  CxeCtx* ctx;
  RouteEntry** table;
};

// Returns 0 for a blank line, a pattern without a host or an overlong host, so only a failed
// RouteAdd is reported as an error.
QmRc route_line(void* context, uint32_t number, std::string_view line) {
  auto* r = static_cast<RouteRead*>(context);
  std::string_view text = cfg_content(line);
  if (text.empty()) return 0;
  const size_t cut = text.find_first_of(" \t");
  if (cut == std::string_view::npos) return 0;
  std::string pattern(text.substr(0, cut));
  std::string_view host = text.substr(cut);
  // find_first_not_of answers npos when only blanks are left; the min turns that into the whole
  // length, which leaves host empty for the next test.
  host.remove_prefix(std::min(host.size(), host.find_first_not_of(" \t")));
  if (host.empty()) return 0;
  if (host.size() > ROUTE_HOST_MAX) {
    (void)CxeLogMsg(r->ctx, 3, cxe_string(r->ctx->state->strings, STR_ROUTE_HOST_TOO_LONG), number,
                    static_cast<uint32_t>(ROUTE_HOST_MAX));
    return 0;
  }
  return RouteAdd(r->table, pattern.data(), std::string(host).c_str());
}

bool starts_with_nocase(const char* subject, const char* pattern, size_t n) {
  return strncasecmp(subject, pattern, n) == 0;
}

// Marks the characters of quoted strings and backslash pairs, which never
// separate hops or labels.
std::vector<bool> quoted_marks(const char* s, size_t n) {
  std::vector<bool> quoted(n, false);
  bool in_quotes = false;
  for (size_t i = 0; i < n; ++i) {
    // Tested before the quote, so a backslashed quote does not toggle in_quotes. A backslash in
    // last place has no partner and is treated like any other character.
    if (s[i] == '\\' && i + 1 < n) {
      quoted[i] = quoted[i + 1] = true;
      ++i;
      continue;
    }
    if (s[i] == '"') {
      quoted[i] = true;
      in_quotes = !in_quotes;
      continue;
    }
    quoted[i] = in_quotes;
  }
  return quoted;
}

}  // namespace

// "*.example.com" and "*example.com" both become ".example.com", and "*" alone becomes ".". The
// text never grows, so the caller's buffer is always large enough.
void route_normalise(char* pattern) {
  if (pattern[0] != '*') return;
  if (pattern[1] == '.')
    std::memmove(pattern, pattern + 1, std::strlen(pattern + 1) + 1);
  else
    pattern[0] = '.';
}

bool route_matches(const char* subject, const char* pattern, bool hops_only) {
  const size_t plen = std::strlen(pattern);
  if (pattern[0] != '.') {
    if (!starts_with_nocase(subject, pattern, plen)) return false;
    // The prefix matched, so subject has at least plen characters and this index is at worst its
    // NUL.
    return subject[plen] == 0 || subject[plen] == '!';
  }
  const size_t n = std::strlen(subject);
  std::vector<bool> quoted;
  if (hops_only) quoted = quoted_marks(subject, n);
  // Starting at 1 demands something before the dot. For ".example.com" (12 characters),
  // "mail.example.com" (16) matches at i = 4, where 4 + 12 = 16 reaches the end; "example.com"
  // (11) never enters the loop.
  for (size_t i = 1; i + plen <= n; ++i) {
    if (subject[i] != '.' || (hops_only && quoted[i])) continue;
    if (!starts_with_nocase(subject + i, pattern, plen)) continue;
    const size_t after = i + plen;
    if (hops_only) {
      if (after < n && subject[after] == '!' && !quoted[after]) return true;
    } else if (subject[after] == 0 || subject[after] == '!') {
      return true;
    }
  }
  return false;
}

QmRc RouteAdd(RouteEntry** first, char* pattern, const char* host) {
  route_normalise(pattern);
  const size_t plen = std::strlen(pattern);
  const size_t hlen = std::strlen(host);
  // Record, pattern and host share one block, so RouteFree releases a route with a single call.
  auto* e = static_cast<RouteEntry*>(_QmmmAlloc(sizeof(RouteEntry) + plen + 1 + hlen + 1));
  if (!e) return QM_NO_MEMORY;
  e->pattern = reinterpret_cast<char*>(e + 1);
  e->host = e->pattern + plen + 1;
  std::memcpy(e->pattern, pattern, plen + 1);
  std::memcpy(e->host, host, hlen + 1);
  // Lookup starts at the front, so of several matching routes the one added last wins.
  e->next = *first;
  *first = e;
  return 0;
}

QmRc RouteLookup(const RouteEntry* first, char* destination, size_t room) {
  for (const RouteEntry* e = first; e; e = e->next) {
    if (!route_matches(destination, e->pattern, false)) continue;
    const size_t hlen = std::strlen(e->host);
    // A host that does not fit leaves the destination as it was, and the search still ends here
    // without trying later routes.
    if (hlen < room) std::memcpy(destination, e->host, hlen + 1);
    return 0;
  }
  return 0;
}

void RouteFree(RouteEntry** first) {
  while (RouteEntry* e = *first) {
    *first = e->next;
    _QmmmFree(e);
  }
}

QmRc ReadRouteTable(CxeCtx* ctx, const char* directory) {
  AgentRecord* a = agent_record(ctx);
  RouteFree(&a->routeTable);
  char path[240];
  QmRc rc = cfg_path(directory, ROUTE_FILE, path);
  RouteRead read{ctx, &a->routeTable};
  if (!rc) rc = cfg_read_lines(path, route_line, &read);
  // Drops the routes added before the failure, so a partly read table is never used.
  if (rc) RouteFree(&a->routeTable);
  return rc;
}

QmRc CxParseAddrPattern(CxeCtx*, const char* pattern, void** stored_r) {
  *stored_r = nullptr;
  std::string route(pattern);
  AddressToRoute(route.data());
  route.resize(std::strlen(route.c_str()));
  route_normalise(route.data());
  // Measured again because normalising "*." shortens the text without changing route.size().
  const size_t n = std::strlen(route.c_str());
  char* block = static_cast<char*>(_QmmmAlloc(n + 1));
  if (!block) return QM_NO_MEMORY;
  std::memcpy(block, route.c_str(), n + 1);
  *stored_r = block;
  return 0;
}

// The stored pattern must already be normalised, as CxParseAddrPattern leaves it: route_matches
// would compare a leading "*" literally. The address is converted in a copy.
QmRc CxMatchAddrPattern(CxeCtx*, const char* address, const void* stored, int* match_r) {
  std::string route(address);
  AddressToRoute(route.data());
  *match_r = route_matches(route.c_str(), static_cast<const char*>(stored), true) ? 1 : 0;
  return 0;
}
