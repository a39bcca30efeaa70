// The MX query and the choice of exchanger. glibc keeps "_res" per thread,
// so every query runs on the daemon's one resolver state, under the
// resolver lock, which also guards the answer buffer, the entry table and
// the tie generator below.
#include "services/smtp/mx.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "services/smtp/daemon.h"

namespace {

constexpr int HEADER_BYTES = 12;
constexpr int FIXED_RR_BYTES = 10;  // type, class, TTL, data length
constexpr int TYPE_MX = 15;

// What the last MxLookup left; valid only under the resolver lock.
struct MxTable {
  unsigned char answer[MX_ANSWER_BYTES];
  int length;
  MxEntry entries[MX_MAX_ENTRIES];
  int count;
  uint32_t generator;
};

MxTable& table() {
  static MxTable t{};
  return t;
}

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

int mx_walk(const unsigned char* answer, int length, MxEntry* entries, int max) {
  if (length < HEADER_BYTES) return 0;
  const unsigned char* end = answer + length;
  const bool truncated = (answer[2] & 0x02) != 0;
  const int questions = get16(answer + 4), answers = get16(answer + 6);
  if (truncated && get16(answer + 8) == 0 && get16(answer + 10) == 0) return 0;
  const unsigned char* p = answer + HEADER_BYTES;
  for (int i = 0; i < questions; ++i) {
    const int n = dn_skipname(p, end);
    if (n < 0 || end - (p + n) < 4) return 0;
    p += n + 4;
  }
  int kept = 0;
  for (int i = 0; i < answers && kept < max && p < end; ++i) {
    const int n = dn_skipname(p, end);
    if (n < 0 || end - (p + n) < FIXED_RR_BYTES) break;
    p += n;
    const int type = get16(p), data_length = get16(p + 8);
    p += FIXED_RR_BYTES;
    if (end - p < data_length) break;
    // A preference and a name of at least the root label.
    if (type == TYPE_MX && data_length >= 3) {
      entries[kept].preference = get16(p);
      entries[kept].name_at = static_cast<uint16_t>(p + 2 - answer);
      ++kept;
    }
    p += data_length;
  }
  return kept;
}

int mx_draw(uint32_t* state) {
  *state = *state * 2053u + 13849u;
  return static_cast<int>((*state >> 8) & 1u);
}

void mx_order(MxEntry* entries, int count, uint32_t* state) {
  for (int i = 0; i < count; ++i) {
    for (int j = i + 1; j < count; ++j) {
      const uint16_t a = entries[i].preference, b = entries[j].preference;
      if (b < a || (b == a && mx_draw(state) == 0)) std::swap(entries[i], entries[j]);
    }
  }
}

bool mx_name_servers_configured(const char* path) {
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    found = std::strncmp(p, "nameserver", 10) == 0 && (p[10] == ' ' || p[10] == '\t');
  }
  std::fclose(f);
  return found;
}

uint32_t mx_generator() { return table().generator; }

void mx_set_generator(uint32_t state) { table().generator = state; }

int MxLookup(const char* host) {
  SmtpDaemonState& d = smtpd_state();
  MxTable& t = table();
  t.count = 0;
  t.length = 0;
  if (!d.resolverReady || !d.nameServers) return 0;
  // Truncated answers are taken as they are; no search list is tried.
  d.resolver.options |= RES_IGNTC;
  d.resolver.options &= ~static_cast<unsigned long>(RES_DNSRCH);
  const int n = res_nsearch(&d.resolver, host, C_IN, T_MX, t.answer, sizeof t.answer);
  d.resolver.options &= ~static_cast<unsigned long>(RES_IGNTC);
  if (n < 0) {
    switch (d.resolver.res_h_errno) {
      case HOST_NOT_FOUND:
        return MX_HOST_UNKNOWN;
      case NO_RECOVERY:
      case NO_DATA:
        return 0;
      default:
        return MX_LOOKUP_FAILED;
    }
  }
  // A truncated answer reports its full length: only the buffer is there.
  t.length = n < MX_ANSWER_BYTES ? n : MX_ANSWER_BYTES;
  t.count = mx_walk(t.answer, t.length, t.entries, MX_MAX_ENTRIES);
  mx_order(t.entries, t.count, &t.generator);
  return t.count;
}

int MxHost(const char* host, char* out, size_t capacity, int index) {
  if (capacity < MX_NAME_ROOM) return MX_LOOKUP_FAILED;
  out[0] = 0;
  if (host[0] == '[') {
    if (index > 0) return MX_NO_FURTHER;
    const char* close = std::strchr(host + 1, ']');
    const size_t n = close ? static_cast<size_t>(close - host - 1) : std::strlen(host + 1);
    if (n >= capacity) return MX_HOST_UNKNOWN;
    std::memcpy(out, host + 1, n);
    out[n] = 0;
    return 0;
  }
  const int count = MxLookup(host);
  if (count < 0) return count;
  const MxTable& t = table();
  if (index < count) {
    if (dn_expand(t.answer, t.answer + t.length, t.answer + t.entries[index].name_at, out,
                  static_cast<int>(MX_NAME_ROOM)) < 0)
      return MX_LOOKUP_FAILED;
    // Never an exchanger of lower preference than this gateway itself.
    if (index > 0 && strcasecmp(out, smtpd_state().hostName) == 0) return MX_NO_FURTHER;
    return 0;
  }
  if (index == 0) {
    const size_t n = std::strlen(host);
    if (n >= capacity) return MX_HOST_UNKNOWN;
    std::memcpy(out, host, n + 1);
    return 0;
  }
  return smtpd_state().nameServers ? MX_NO_FURTHER : MX_HOST_UNKNOWN;
}
