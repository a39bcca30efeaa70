// Time-zone data: TZif files and POSIX TZ rules, parsed once per process.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "qmdate_private.h"

namespace {

constexpr size_t TZIF_MAX_BYTES = 1u << 20;
// Together with the limits on the other counts this keeps the sum in data_size far from overflow.
constexpr uint32_t TZIF_MAX_COUNT = 1u << 16;
constexpr int32_t TZ_MAX_OFFSET = 25 * 3600;  // beyond any real zone
constexpr int64_t DAY = 86400;

uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
int64_t be64(const unsigned char* p) { return static_cast<int64_t>(uint64_t(be32(p)) << 32 | be32(p + 4)); }

// The order is that of the counts at bytes 20 to 43 of the header, because read_counts fills the
// struct by position.
struct TzifCounts {
  uint32_t isut, isstd, leap, time, type, chars;
};

bool read_counts(const unsigned char* p, size_t size, TzifCounts* c, char* version) {
  if (size < 44 || std::memcmp(p, "TZif", 4) != 0) return false;
  *version = static_cast<char>(p[4]);
  *c = {be32(p + 20), be32(p + 24), be32(p + 28), be32(p + 32), be32(p + 36), be32(p + 40)};
  // At least one type is required since tz_type_at falls back to types[0]. More than 256 could not
  // be reached by the one-byte indexes.
  return c->time <= TZIF_MAX_COUNT && c->type >= 1 && c->type <= 256 && c->chars <= TZIF_MAX_COUNT &&
         c->leap <= TZIF_MAX_COUNT && c->isstd <= 256 && c->isut <= 256;
}

// Bytes that follow a header. Two 8-byte times, two types and 8 name characters, with no other
// entries, take 16 + 2 + 12 + 8 = 38.
size_t data_size(const TzifCounts& c, size_t time_bytes) {
  return c.time * time_bytes + c.time + c.type * 6 + c.chars + c.leap * (time_bytes + 4) + c.isstd + c.isut;
}

// --- POSIX TZ rules -------------------------------------------------------

bool parse_name(const char** s) {
  // Like the other parse helpers here, this works on a copy of the cursor and moves *s only on
  // success.
  const char* p = *s;
  if (*p == '<') {
    const char* q = std::strchr(p, '>');
    // A bracketed name may hold digits and signs, as in "<-03>3", but must not be empty.
    if (!q || q == p + 1) return false;
    *s = q + 1;
    return true;
  }
  const char* start = p;
  while (std::isalpha(static_cast<unsigned char>(*p))) ++p;
  if (p - start < 3) return false;
  *s = p;
  return true;
}

// [+-]hh[:mm[:ss]], hours up to `max_hours`.
bool parse_hms(const char** s, int max_hours, int32_t* secs) {
  const char* p = *s;
  int sign = 1;
  if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  int32_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    // Three digits per part allow the 167 hours a rule time may have. A colon with no digit after
    // it leaves n at 0 and fails.
    int n = 0, v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && n < 3) v = v * 10 + (*p++ - '0'), ++n;
    if (n == 0) return false;
    parts[i] = v;
    if (*p != ':' || i == 2) break;
    ++p;
  }
  // The sign applies to the whole value: "-3:30" gives -(10800 + 1800) = -12600.
  if (parts[0] > max_hours || parts[1] > 59 || parts[2] > 59) return false;
  *secs = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  *s = p;
  return true;
}

bool parse_num(const char** s, int lo, int hi, int* v) {
  const char* p = *s;
  int n = 0, x = 0;
  while (std::isdigit(static_cast<unsigned char>(*p)) && n < 4) x = x * 10 + (*p++ - '0'), ++n;
  if (n == 0 || x < lo || x > hi) return false;
  *v = x;
  *s = p;
  return true;
}

bool parse_rule_date(const char** s, TzRuleDate* d) {
  const char* p = *s;
  if (*p == 'J') {
    ++p;
    d->kind = 'J';
    if (!parse_num(&p, 1, 365, &d->day)) return false;
  } else if (*p == 'M') {
    ++p;
    d->kind = 'M';
    // "M3.2.0" reads as month 3, week 2, weekday 0 (Sunday). The chain stops at the first
    // mismatch, so it never reads on past the terminator.
    if (!parse_num(&p, 1, 12, &d->month) || *p++ != '.' || !parse_num(&p, 1, 5, &d->week) || *p++ != '.' ||
        !parse_num(&p, 0, 6, &d->wday))
      return false;
  } else {
    d->kind = 'N';
    if (!parse_num(&p, 0, 365, &d->day)) return false;
  }
  d->time = 7200;
  if (*p == '/') {
    ++p;
    if (!parse_hms(&p, 167, &d->time)) return false;
  }
  *s = p;
  return true;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Local seconds (since 1970, in the offset in force before the change) of a
// rule date in year y.
int64_t rule_local(const TzRuleDate& d, int64_t y) {
  int64_t jan1 = tz_days_from_civil(y, 1, 1);
  int64_t day = 0;
  switch (d.kind) {
    case 'J':
      // This form never counts 29 February, so day 60 is 1 March in every year; leap years need
      // the extra day from there on.
      day = jan1 + d.day - 1 + (is_leap(y) && d.day >= 60 ? 1 : 0);
      break;
    case 'N':
      day = jan1 + d.day;
      break;
    default: {
      int64_t first = tz_days_from_civil(y, d.month, 1);
      int wd_first = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
      // For M3.2.0 in 2024, 1 March is a Friday (5): 1 + (0 - 5 + 7) % 7 + 7 = 10, so 10 March.
      int64_t mday = 1 + (d.wday - wd_first + 7) % 7 + (d.week - 1) * 7;
      // Week 5 means the last such weekday. For M10.5.0 in 2024 the sum is 34, which steps back to
      // 27 October.
      int dim = tz_days_in_month(y, d.month);
      while (mday > dim) mday -= 7;
      day = first + mday - 1;
      break;
    }
  }
  return day * DAY + d.time;
}

// Each change is read on the clock in force before it: with "EST5EDT" the 02:00 start is 07:00 GMT
// and the 02:00 end is 06:00 GMT. The pair is not in time order when the start falls later in the
// year than the end.
void rule_changes(const TzRule& r, int64_t y, std::vector<TzChange>* out) {
  if (!r.has_dst) return;
  out->push_back({rule_local(r.start, y) - r.std_type.utoff, r.dst_type});
  out->push_back({rule_local(r.end, y) - r.dst_type.utoff, r.std_type});
}

int64_t year_of(int64_t t) {
  int64_t y;
  unsigned m, d;
  tz_civil_from_days(t >= 0 ? t / DAY : (t - DAY + 1) / DAY, &y, &m, &d);
  return y;
}

TzType rule_type_at(const TzRule& r, int64_t t) {
  if (!r.has_dst) return r.std_type;
  std::vector<TzChange> ch;
  int64_t y = year_of(t + r.std_type.utoff);
  // The neighbouring years supply the change still in force in early January and absorb the
  // difference between local and GMT years. Sorting then handles zones whose daylight time spans
  // the new year.
  for (int64_t k = y - 1; k <= y + 1; ++k) rule_changes(r, k, &ch);
  std::sort(ch.begin(), ch.end(), [](const TzChange& a, const TzChange& b) { return a.at < b.at; });
  TzType cur = r.std_type;
  for (const TzChange& c : ch)
    if (c.at <= t) cur = c.after;
  return cur;
}

// The name is appended to the zone directory, so absolute names and ".." are refused.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '/' || name.find("..") != std::string::npos) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("_+-/", c)) return false;
  return true;
}

bool load_file(const std::string& path, TzZone* z) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return false;
  // One byte over the limit, so that a file which is too long shows up as n > TZIF_MAX_BYTES.
  std::vector<unsigned char> buf(TZIF_MAX_BYTES + 1);
  size_t n = std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  return n <= TZIF_MAX_BYTES && tz_parse_tzif(buf.data(), n, z);
}

std::string zoneinfo_dir() {
  const char* d = std::getenv("TZDIR");
  return d && *d ? d : "/usr/share/zoneinfo";
}

// Parsed zones live until the process ends: handles point into them, and
// detached threads may still format dates while the process exits.
struct ZoneCache {
  // Guards the map only. A zone is not modified once stored, and it sits behind its own pointer,
  // so callers use it without the lock while the map grows.
  std::mutex mu;
  std::map<std::string, std::unique_ptr<TzZone>> zones;  // null = not a zone
};

ZoneCache& cache() {
  alignas(ZoneCache) static unsigned char storage[sizeof(ZoneCache)];
  // Built inside static storage so that no destructor runs at exit.
  static ZoneCache* c = new (storage) ZoneCache();
  return *c;
}

const TzZone* utc_zone() {
  static const TzZone z = [] {
    TzZone u;
    u.types.push_back({0, false});
    return u;
  }();
  return &z;
}

}  // namespace

// Counts years from March, which puts the leap day last. For 1970-01-01 the year becomes 1969: era
// 4, year 369 of the era, day 306, so 584388 + 135080 - 719468 = 0.
int64_t tz_days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years, which keeps the year of the era within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of tz_days_from_civil, using the same March-based years; January and February get their
// calendar year back at the end.
void tz_civil_from_days(int64_t z, int64_t* y_r, unsigned* m_r, unsigned* d_r) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d_r = doy - (153 * mp + 2) / 5 + 1;
  *m_r = mp < 10 ? mp + 3 : mp - 9;
  *y_r = static_cast<int64_t>(yoe) + era * 400 + (*m_r <= 2);
}

int tz_days_in_month(int64_t y, unsigned m) {
  static const int dim[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : dim[(m - 1) % 12];
}

bool tz_parse_posix(const char* text, TzRule* r) {
  const char* p = text;
  *r = TzRule{};
  int32_t off = 0;
  if (!parse_name(&p) || !parse_hms(&p, 24, &off)) return false;
  // POSIX offsets count westward, so the sign flips: "EST5" is stored as -18000.
  r->std_type = {-off, false};
  if (*p == '\0') return true;
  if (!parse_name(&p)) return false;
  r->has_dst = true;
  // Without an explicit offset, daylight time is one hour ahead of standard time, so "EST5EDT"
  // gets -14400.
  r->dst_type = {r->std_type.utoff + 3600, true};
  if (*p && *p != ',') {
    if (!parse_hms(&p, 24, &off)) return false;
    r->dst_type.utoff = -off;
  }
  if (*p == '\0') {  // no rule given: the customary US one
    r->start = {'M', 0, 3, 2, 0, 7200};
    r->end = {'M', 0, 11, 1, 0, 7200};
    return true;
  }
  if (*p++ != ',' || !parse_rule_date(&p, &r->start) || *p++ != ',' || !parse_rule_date(&p, &r->end)) return false;
  return *p == '\0';
}

bool tz_parse_tzif(const unsigned char* data, size_t size, TzZone* z) {
  TzifCounts c;
  char version;
  if (!read_counts(data, size, &c, &version)) return false;
  size_t pos = 44;
  size_t tbytes = 4;
  // Newer versions repeat header and data with 64-bit times. The 32-bit block is skipped by its
  // computed size and the second header replaces the first set of counts.
  if (version >= '2') {
    pos += data_size(c, 4);
    if (pos > size || !read_counts(data + pos, size - pos, &c, &version)) return false;
    pos += 44;
    tbytes = 8;
  }
  // This one check covers all the fixed-size data read below, which is why the loops have no
  // bounds tests of their own.
  if (data_size(c, tbytes) > size - pos) return false;
  const unsigned char* p = data + pos;
  *z = TzZone{};
  z->times.resize(c.time);
  for (uint32_t i = 0; i < c.time; ++i, p += tbytes) {
    z->times[i] = tbytes == 8 ? be64(p) : static_cast<int32_t>(be32(p));
    // The lookups use binary search, which needs strictly ascending times.
    if (i && z->times[i] <= z->times[i - 1]) return false;
  }
  z->idx.assign(p, p + c.time);
  p += c.time;
  // tz_type_at and tz_changes index the types without checking, so a bad index must be caught
  // here.
  for (uint8_t ix : z->idx)
    if (ix >= c.type) return false;
  for (uint32_t i = 0; i < c.type; ++i, p += 6) {
    auto off = static_cast<int32_t>(be32(p));
    if (off < -TZ_MAX_OFFSET || off > TZ_MAX_OFFSET || p[4] > 1) return false;
    z->types.push_back({off, p[4] == 1});
  }
  p += c.chars + c.leap * (tbytes + 4) + c.isstd + c.isut;
  if (tbytes == 8) {
    const unsigned char* end = data + size;
    // The footer sits between two newlines and carries the rule for times past the table. An empty
    // one leaves the zone without a rule; an unreadable one rejects the file.
    if (p < end && *p == '\n') {
      const unsigned char* q = static_cast<const unsigned char*>(std::memchr(p + 1, '\n', end - p - 1));
      if (!q) return false;
      std::string footer(reinterpret_cast<const char*>(p + 1), q - p - 1);
      if (!footer.empty()) {
        if (!tz_parse_posix(footer.c_str(), &z->rule)) return false;
        z->has_rule = true;
      }
    }
  }
  return true;
}

TzType tz_type_at(const TzZone& z, int64_t t) {
  if (z.times.empty()) return z.has_rule ? rule_type_at(z.rule, t) : z.types[0];
  if (t < z.times.front()) return z.types[0];
  // From the last transition on, the rule decides, if there is one; otherwise the last table entry
  // stays in force.
  if (t >= z.times.back() && z.has_rule) return rule_type_at(z.rule, t);
  // Finds the last transition at or before t. With times 100 and 200, t = 100 gives index 0; the
  // test against the front keeps this from reaching -1.
  size_t i = std::upper_bound(z.times.begin(), z.times.end(), t) - z.times.begin() - 1;
  return z.types[z.idx[i]];
}

std::vector<TzChange> tz_changes(const TzZone& z, int64_t t0, int64_t t1) {
  std::vector<TzChange> out;
  for (size_t i = std::upper_bound(z.times.begin(), z.times.end(), t0) - z.times.begin();
       i < z.times.size() && z.times[i] <= t1; ++i)
    out.push_back({z.times[i], z.types[z.idx[i]]});
  if (z.has_rule && z.rule.has_dst) {
    // Rule changes count only after the table ends, so that a change present in both is not listed
    // twice. A zone without a table takes them all.
    int64_t table_end = z.times.empty() ? INT64_MIN : z.times.back();
    std::vector<TzChange> ch;
    // One year more on each side, because a local rule date can fall in another GMT year.
    for (int64_t y = year_of(t0) - 1; y <= year_of(t1) + 1; ++y) rule_changes(z.rule, y, &ch);
    for (const TzChange& c : ch)
      if (c.at > t0 && c.at <= t1 && c.at > table_end) out.push_back(c);
  }
  std::sort(out.begin(), out.end(), [](const TzChange& a, const TzChange& b) { return a.at < b.at; });
  return out;
}

int64_t tz_local_to_utc(const TzZone& z, int64_t local) {
  // A change takes effect on the wall clock at the later of its two readings,
  // so gaps and overlaps both resolve to the offset in force before it.
  int64_t from = local - 3 * DAY;
  int32_t prev = tz_type_at(z, from).utoff;
  int32_t use = prev;
  for (const TzChange& c : tz_changes(z, from, local + 3 * DAY)) {
    // When New York springs forward, the two readings are 02:00 and 03:00, so 02:30 still uses
    // -18000 and becomes 07:30 GMT. In autumn they are 02:00 and 01:00, so 01:30 uses -14400 and
    // becomes 05:30 GMT.
    if (c.at + std::max(prev, c.after.utoff) <= local) use = c.after.utoff;
    prev = c.after.utoff;
  }
  return local - use;
}

const TzZone* tz_zone_by_name(const std::string& name) {
  if (name == "UTC" || name == "GMT" || name == "Etc/UTC" || name == "Etc/GMT") return utc_zone();
  if (!valid_name(name)) return nullptr;
  ZoneCache& c = cache();
  std::lock_guard lock(c.mu);
  auto it = c.zones.find(name);
  if (it != c.zones.end()) return it->second.get();
  auto z = std::make_unique<TzZone>();
  // A failed load is stored as null, so a name that was not found is not looked for again while
  // the process runs.
  if (!load_file(zoneinfo_dir() + "/" + name, z.get())) z.reset();
  return c.zones.emplace(name, std::move(z)).first->second.get();
}

const TzZone* tz_local_zone() {
  const char* tz = std::getenv("TZ");
  // Neither form of key can clash with a zone name in the same map, as valid_name accepts no '='
  // and no leading '/'.
  std::string key = tz ? std::string("TZ=") + tz : "/etc/localtime";
  ZoneCache& c = cache();
  {
    // Released again before loading, because tz_zone_by_name takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(c.mu);
    auto it = c.zones.find(key);
    if (it != c.zones.end() && it->second) return it->second.get();
  }
  std::string v = tz ? tz : "";
  if (!v.empty() && v[0] == ':') v.erase(0, 1);
  auto z = std::make_unique<TzZone>();
  bool ok = false;
  if (!tz) {
    ok = load_file("/etc/localtime", z.get());
  } else if (!v.empty() && v[0] == '/') {
    ok = load_file(v, z.get());  // the process's own setting, not outside input
  } else if (const TzZone* named = v.empty() ? utc_zone() : tz_zone_by_name(v)) {
    *z = *named;
    ok = true;
  } else if (tz_parse_posix(v.c_str(), &z->rule)) {
    z->has_rule = true;
    // Keeps the types non-empty, as the tzif parser does; the lookups themselves go through the
    // rule.
    z->types.push_back(z->rule.std_type);
    ok = true;
  }
  // Falls back to GMT without storing anything, so the next call tries again.
  if (!ok) return utc_zone();
  std::lock_guard lock(c.mu);
  auto& slot = c.zones[key];
  // Another thread may have stored this zone meanwhile. Its copy stays, since pointers to it may
  // already be in use.
  if (!slot) slot = std::move(z);
  return slot.get();
}
