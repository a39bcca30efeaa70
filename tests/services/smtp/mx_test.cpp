// The MX answer walk and the order of exchangers over answers built here:
// equal preferences shuffled by the tie generator (expected orders worked
// out by hand from its rule), the ten-entry limit, other records skipped,
// truncation, and answers cut anywhere.
#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <resolv.h>

#include <string>
#include <vector>

#include "services/smtp/mx.h"

namespace {

// One resource record for answer() to encode; preference is written for type 15 only, so a CNAME's
// value is ignored.
struct Rr {
  int type;  // 15 MX, 5 CNAME
  int preference;
  std::string name;
};

// High byte first, as DNS carries its numbers: 0x1234 becomes 12 34. Bits above the low sixteen
// are dropped.
void put16(std::vector<unsigned char>* b, int v) {
  b->push_back(static_cast<unsigned char>(v >> 8));
  b->push_back(static_cast<unsigned char>(v));
}

// Writes a name as labels, each behind its length byte, and a closing zero: "a.test" becomes 1 a 4
// t e s t 0, eight bytes. Names are never compressed here, and label lengths are not checked, so
// keep them below 64.
void put_name(std::vector<unsigned char>* b, const std::string& name) {
  size_t at = 0;
  while (at < name.size()) {
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    b->push_back(static_cast<unsigned char>(dot - at));
    b->insert(b->end(), name.begin() + static_cast<long>(at), name.begin() + static_cast<long>(dot));
    // Steps over the dot; after the last label this is one past the size, which ends the loop.
    at = dot + 1;
  }
  b->push_back(0);
}

// Builds a whole response: a twelve-byte header, one MX question, then the records in the order
// given. The authority argument sets only the header's count; no authority records follow, so a
// walk must not expect them.
std::vector<unsigned char> answer(const std::vector<Rr>& rrs, bool truncated = false, int authority = 0) {
  std::vector<unsigned char> b;
  put16(&b, 0x1234);
  // 0x8180 marks a response without error, with recursion desired and available; 0x0200 adds the
  // truncation bit.
  put16(&b, 0x8180 | (truncated ? 0x0200 : 0));
  put16(&b, 1);
  put16(&b, static_cast<int>(rrs.size()));
  put16(&b, authority);
  put16(&b, 0);
  put_name(&b, "example.test");
  put16(&b, 15);
  put16(&b, 1);
  for (const Rr& r : rrs) {
    // C0 0C is a compression pointer to offset 12, right behind the header, where the question's
    // name starts. Anything put between them would break every record's owner name.
    b.push_back(0xC0);  // the question's name
    b.push_back(12);
    put16(&b, r.type);
    put16(&b, 1);
    put16(&b, 0);
    put16(&b, 300);
    // Built apart because its length goes in front of it: an MX record for "a.test" has 2 + 8 = 10
    // bytes.
    std::vector<unsigned char> data;
    if (r.type == 15) put16(&data, r.preference);
    put_name(&data, r.name);
    put16(&b, static_cast<int>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  }
  return b;
}

// Runs walk, sort and name expansion as one step. The state comes by value, so a row's seed stays
// as written, and a walk that finds no records gives an empty list.
std::vector<std::string> ordered(const std::vector<unsigned char>& a, uint32_t state) {
  MxEntry e[MX_MAX_ENTRIES];
  const int n = mx_walk(a.data(), static_cast<int>(a.size()), e, MX_MAX_ENTRIES);
  mx_order(e, n, &state);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    char name[MX_NAME_ROOM];
    // Entries hold an offset into the answer rather than a name, so the answer must outlive them;
    // dn_expand also needs its start to resolve pointers.
    EXPECT_GE(dn_expand(a.data(), a.data() + a.size(), a.data() + e[i].name_at, name, sizeof name), 0);
    out.emplace_back(name);
  }
  return out;
}

TEST(MxOrder, GivesTheExchangersInTheirOrderForAGeneratorState) {
  const std::vector<Rr> tens{{15, 10, "a.test"}, {15, 10, "b.test"}, {15, 20, "c.test"}};
  const std::vector<Rr> split{{15, 10, "a.test"}, {15, 20, "b.test"}, {15, 10, "c.test"}};
  std::vector<Rr> eleven;
  const int prefs[] = {30, 10, 20, 10, 5, 30, 20, 10, 40, 5, 15};
  // The number in each name is the record's position, so m10 with preference 15 is the eleventh
  // and must be missing from the expected lists.
  for (int i = 0; i < 11; ++i) eleven.push_back({15, prefs[i], "m" + std::to_string(i) + ".test"});
  std::vector<Rr> cname{{5, 0, "alias.test"}};
  cname.insert(cname.end(), tens.begin(), tens.end());
  struct Row {
    const char* what;
    std::vector<unsigned char> answer;
    uint32_t state;
    std::vector<std::string> names;
  } rows[] = {
      // State 0 draws 0 first (swap); 12345 draws 1 (keep).
      {"10/10/20, draw 0", answer(tens), 0, {"b.test", "a.test", "c.test"}},
      {"10/10/20, draw 1", answer(tens), 12345, {"a.test", "b.test", "c.test"}},
      {"10/20/10, draw 0", answer(split), 0, {"c.test", "a.test", "b.test"}},
      {"10/20/10, draw 1", answer(split), 12345, {"a.test", "c.test", "b.test"}},
      {"eleven records: the first ten",
       answer(eleven),
       0,
       {"m9.test", "m4.test", "m7.test", "m1.test", "m3.test", "m2.test", "m6.test", "m5.test", "m0.test",
        "m8.test"}},
      {"eleven records, another state",
       answer(eleven),
       99,
       {"m9.test", "m4.test", "m1.test", "m7.test", "m3.test", "m6.test", "m2.test", "m5.test", "m0.test",
        "m8.test"}},
      {"a CNAME before the MX records", answer(cname), 0, {"b.test", "a.test", "c.test"}},
      {"truncated without authority", answer(tens, true, 0), 0, {}},
      {"truncated with authority", answer(tens, true, 1), 0, {"b.test", "a.test", "c.test"}},
  };
  for (const Row& r : rows) EXPECT_EQ(ordered(r.answer, r.state), r.names) << r.what;
}

TEST(MxOrder, OneDrawPerComparisonOfEqualPreferences) {
  // Three equal preferences compare three times; different ones never draw.
  MxEntry same[3] = {{10, 0}, {10, 1}, {10, 2}};
  // Both states start equal, so they match afterwards only if mx_order moved its own as far as
  // three draws do.
  uint32_t s = 0, expected = 0;
  mx_order(same, 3, &s);
  for (int i = 0; i < 3; ++i) (void)mx_draw(&expected);
  EXPECT_EQ(s, expected);
  MxEntry apart[3] = {{30, 0}, {20, 1}, {10, 2}};
  // An untouched 7 shows that no draw was made, while the checks below show that the entries were
  // still sorted.
  s = 7;
  mx_order(apart, 3, &s);
  EXPECT_EQ(s, 7u);
  EXPECT_EQ(apart[0].preference, 10);
  EXPECT_EQ(apart[2].preference, 30);
}

TEST(MxWalk, NeverReadsPastAnAnswerCutAnywhere) {
  const std::vector<unsigned char> full = answer({{15, 10, "a.test"}, {15, 20, "b.test"}});
  // The whole answer is 12 + 18 + 2 * 22 = 74 bytes, so 75 lengths are tried, the empty and the
  // complete one included.
  for (size_t n = 0; n <= full.size(); ++n) {
    // A copy of exactly n bytes on the heap: a read past it is seen by ASan.
    std::vector<unsigned char> cut(full.begin(), full.begin() + static_cast<long>(n));
    MxEntry e[MX_MAX_ENTRIES];
    const int got = mx_walk(cut.data(), static_cast<int>(cut.size()), e, MX_MAX_ENTRIES);
    ASSERT_GE(got, 0);
    ASSERT_LE(got, 2);
    // An entry may be reported only if its name starts inside the bytes that were kept.
    for (int i = 0; i < got; ++i) EXPECT_LT(e[i].name_at, n);
  }
  MxEntry e[MX_MAX_ENTRIES];
  // Without this, a walk that always returned 0 would pass the loop above.
  EXPECT_EQ(mx_walk(full.data(), static_cast<int>(full.size()), e, MX_MAX_ENTRIES), 2);
}

TEST(MxResolver, ConfiguredMeansANameserverLine) {
  const std::string dir = testing::TempDir();
  struct Row {
    const char* text;
    bool configured;
  } rows[] = {
      {"nameserver 127.0.0.1\n", true},
      {"options timeout:1\n  nameserver\t198.18.0.9\n", true},
      {"# nameserver 127.0.0.1\nsearch example.test\n", false},
      {"", false},
  };
  // One path serves all rows, since opening with "w" empties the file first.
  const std::string path = dir + "/mx_resolv.conf";
  for (const Row& r : rows) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(r.text, f);
    std::fclose(f);
    EXPECT_EQ(mx_name_servers_configured(path.c_str()), r.configured) << r.text;
  }
  // A file that cannot be opened counts as no name server, not as an error.
  EXPECT_FALSE(mx_name_servers_configured((dir + "/no-such-file").c_str()));
}

}  // namespace
