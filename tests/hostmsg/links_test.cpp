// Domain links and destination kinds over a fixture directory added to the
// demo host: domains of every type, direct, indirect and gateway links, a
// two-hop chain that ends in a gateway link, a cycle, and a gateway link
// through another gateway's post office.
#include "hostmsg/links.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "host_fixture.h"
#include "hostmsg/addr.h"

namespace {

using hostfix::StartedGateway;

// In the 227 records 50121 gives the kind of link: 1 direct, 2 indirect through the domain in
// 50120, 3 through the gateway post office in 50062. CHAIN1 leads by way of CHAIN2 to T1, CYC1 and
// CYC2 point at each other, and OTHERGW names a post office other than this gateway's TOLVANE.
// NOTYPE and NOKIND lack the value that the lookups need.
constexpr const char* FIXTURE = R"(
record 201 50035="T1" 50161=1
record 201 50035="T3" 50161=3
record 201 50035="T5" 50161=5
record 201 50035="T0" 50161=0
record 201 50035="CHAIN1" 50161=4
record 201 50035="NOTYPE"
record 227 50162="T1" 50035="DEMO" 50121=3 50062="TOLVANE" 50077="t1-id"
record 227 50162="T3" 50035="DEMO" 50121=3 50062="TOLVANE" 50077="t3-id" 50167="ret3"
record 227 50162="T5" 50035="DEMO" 50121=3 50062="TOLVANE"
record 227 50162="T0" 50035="DEMO" 50121=3 50062="TOLVANE" 50077="t0-id"
record 227 50162="CHAIN1" 50035="DEMO" 50121=2 50120="CHAIN2"
record 227 50162="CHAIN2" 50035="DEMO" 50121=2 50120="T1"
record 227 50162="CYC1" 50035="DEMO" 50121=2 50120="CYC2"
record 227 50162="CYC2" 50035="DEMO" 50121=2 50120="CYC1"
record 227 50162="OTHERGW" 50035="DEMO" 50121=3 50062="OTHER" 50077="other-id"
record 227 50162="DIRECT" 50035="DEMO" 50121=1
record 227 50162="NOKIND" 50035="DEMO"
)";

// Host 16-bit text with its terminator.
std::vector<uint16_t> w(const std::string& s) { return CxHostFromUtf8(s); }

// A recipient element: index 7, state 0, then the strings.
void* element_of(const std::vector<std::string>& parts) {
  // {"DEMO", "PO1"} becomes 7, 0, "DEMO" and "PO1" with their terminators, an empty third string
  // and the closing zero: 13 units, or 26 bytes.
  std::vector<uint16_t> u = {7, 0};
  for (const std::string& p : parts) {
    std::vector<uint16_t> t = CxHostFromUtf8(p);  // with its terminator
    u.insert(u.end(), t.begin(), t.end());
  }
  if (parts.size() < 3) u.push_back(0);
  u.push_back(0);
  void* b = _QmmmAlloc(u.size() * 2);
  std::memcpy(b, u.data(), u.size() * 2);
  return b;
}

// The reverse of element_of. The first two strings may be empty and still count, as in {"",
// "jsmith"}; from the third on an empty string ends the list. The size of the block bounds the
// walk as well.
std::vector<std::string> parts_of(const void* element) {
  const auto* u = static_cast<const uint16_t*>(element);
  const size_t units = _QmmmSize(element) / 2;
  std::vector<std::string> out;
  size_t i = 2;
  for (int n = 0; i < units; ++n) {
    if (n >= 2 && u[i] == 0) break;
    std::string s = CxHostToUtf8(u + i);
    i += ws6Units(u + i) + 1;
    out.push_back(s);
  }
  return out;
}

// An element list as its texts joined by "|".
std::string list_text(const uint16_t* list) {
  // A null list prints as "-". The walk stops at an empty element, so the list needs a second zero
  // after its last text.
  if (!list) return "-";
  std::string out;
  for (const uint16_t* p = list; *p; p = ws6_list_next(p)) out += (out.empty() ? "" : "|") + CxHostToUtf8(p);
  return out;
}

std::string text(const uint16_t* t) { return t ? CxHostToUtf8(t) : "-"; }

class Links : public hostfix::HostCase {
 protected:
  void SetUp() override { start("links", FIXTURE); }
};

// The same element can give different results under different masks: the quoted "a\"b" yields kind
// 26 and the unquoted text with mask 2, but kind 10 and no text with mask 1.
TEST_F(Links, DestinationKindsAndNormalisedElements) {
  struct Row {
    // The mask goes in through the variable that receives the kind, so a row holds both values.
    // first, second and third are the expected outputs, with "-" for one that stays null.
    std::vector<std::string> element;
    uint8_t mask;
    uint8_t kind;
    std::vector<std::string> normalised;
    const char* first;  // list outputs joined by "|"
    const char* second;
    const char* third;
  } rows[] = {
      {{"DEMO", "PO1"}, 3, 2, {"DEMO", "PO1"}, "-", "-", "-"},
      {{"DEMO", "TOLVANE", "\"a\\\"b\""}, 2, 26, {"DEMO", "TOLVANE", "\"a\\\"b\""}, "a\"b", "-", "-"},
      {{"DEMO", "TOLVANE", "\"a\\\"b\""}, 1, 10, {"DEMO", "TOLVANE", "\"a\\\"b\""}, "-", "-", "-"},
      {{"DEMO", "TOLVANE", "\"x\"", "more"}, 1, 25, {"DEMO", "TOLVANE", "\"x\"", "more"}, "x", "-", "-"},
      {{"DEMO", "TOLVANE", "\"ab\\"}, 2, 26, {"DEMO", "TOLVANE", "\"ab\\"}, "ab", "-", "-"},  // lone backslash
      {{"DEMO", "TOLVANE", "DEMO.x"}, 3, 2, {"DEMO", "x"}, "-", "-", "-"},
      {{"DEMO", "TOLVANE", "jsmith"}, 3, 2, {"", "jsmith"}, "-", "-", "-"},
      {{"DEMO", "TOLVANE", "PO1", "jsmith"}, 3, 10, {"PO1", "", "jsmith"}, "jsmith", "-", "-"},
      {{"INTERNET", "TOLVANE", "bob@example.com"},
       3,
       10,
       {"INTERNET", "TOLVANE", "bob@example.com"},
       "bob@example.com",
       "internet",
       "demo.example"},
      {{"T1", "X", "u"}, 1, 1, {"T1", "X", "u"}, "t1-id", "T1", "-"},
      {{"T3", "", "u"}, 3, 9, {"T3", "", "u"}, "t3-id", "T3", "ret3"},
      {{"T5", "", "u"}, 2, 42, {"T5", "", "u"}, "u", "-", "-"},
      {{"T0", "", "u"}, 3, 4, {"T0", "", "u"}, "-", "-", "-"},
      {{"CHAIN1", "", "u"}, 1, 1, {"CHAIN1", "", "u"}, "t1-id", "T1", "-"},
      {{"CYC1", "", "u"}, 3, 10, {"CYC1", "", "u"}, "u", "-", "-"},
      {{"DIRECT", "", "u"}, 3, 10, {"DIRECT", "", "u"}, "u", "-", "-"},
      {{"NOLINK", ""}, 3, 10, {"", "NOLINK"}, "-", "-", "-"},
      {{"NOLINK", "", "u."}, 3, 10, {"NOLINK", "", "u"}, "u", "-", "-"},
      {{"NOLINK", "", ""}, 3, 10, {"", "NOLINK"}, "-", "-", "-"},  // an empty last element
      {{"DEMO", "TOLVANE", "a.b.c."}, 3, 10, {"a.b", "c"}, "-", "-", "-"},
  };
  // Some rows show how names move between the strings. "a.b.c." loses its final dot and splits at
  // the last one left, giving {"a.b", "c"}. A domain alone, {"NOLINK", ""}, moves to the second
  // place. CYC1 ends like a domain without a link, so the cycle does not keep the lookup going.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.element[0] + "/" + r.element[1] + (r.element.size() > 2 ? "/" + r.element[2] : ""));
    // The element is passed by address and may come back as a different block, so everything after
    // the call, the free included, goes through e.
    void* e = element_of(r.element);
    uint8_t kind = r.mask;
    uint16_t *first = nullptr, *second = nullptr, *third = nullptr;
    ASSERT_EQ(g_ident_dest(ctx_, &e, &kind, &first, &second, &third), 0);
    EXPECT_EQ(kind, r.kind);
    EXPECT_EQ(parts_of(e), r.normalised);
    EXPECT_EQ(static_cast<const uint16_t*>(e)[0], 7);  // the index stays
    // The first output is one text for a quoted or gateway-delivered
    // destination, else the element list from the third string on.
    const bool list = !(kind & DEST_QUOTED) && !(r.mask & kind & DEST_VIA_GATEWAY);
    EXPECT_EQ(list ? list_text(first) : text(first), r.first);
    EXPECT_EQ(text(second), r.second);
    EXPECT_EQ(text(third), r.third);
    // The outputs belong to the caller, and those the destination kind does not use stay null.
    for (uint16_t* p : {first, second, third})
      if (p) _QmmmFree(p);
    _QmmmFree(e);
  }
}

TEST_F(Links, LinksTypesAndTheirFailures) {
  CxeAddr a;
  CxeAddrInit(&a);
  // The same address is used for all lookups, so each result is seen to replace the one before.
  EXPECT_EQ(CxeGetDomainLink(ctx_, w("T1").data(), &a), 0);
  EXPECT_EQ(text(a.linkForeignId), "t1-id");
  EXPECT_EQ(CxeGetDomainLink(ctx_, w("CHAIN1").data(), &a), 0);
  EXPECT_EQ(text(a.linkForeignId), "t1-id");
  // Four different reasons lead to the same answer: a gateway link through another post office, a
  // cycle, no link record and a direct link. The t1-id of the lookup before must be gone too, not
  // left behind as if it belonged to this domain.
  for (const char* none : {"OTHERGW", "CYC1", "NOLINK", "DIRECT"}) {
    SCOPED_TRACE(none);
    EXPECT_EQ(CxeGetDomainLink(ctx_, w(none).data(), &a), CXE_NOT_FOUND);
    EXPECT_EQ(a.linkForeignId, nullptr);
  }
  // A link record without its kind is an error and not a missing link. The address may be null
  // when only the answer matters.
  EXPECT_EQ(CxeGetDomainLink(ctx_, w("NOKIND").data(), nullptr), CXE_API_ERROR);
  CxeAddrFree(&a);

  uint16_t* ret = nullptr;
  EXPECT_EQ(CxeGetLinkReturn(ctx_, w("T3").data(), &ret), 0);
  EXPECT_EQ(text(ret), "ret3");
  _QmmmFree(ret);
  EXPECT_EQ(CxeGetLinkReturn(ctx_, w("CHAIN1").data(), &ret), 0);  // indirect links are not followed
  // ret still held the pointer freed above, so a null here proves that the call wrote it. A link
  // without a return value is a success, not an error.
  EXPECT_EQ(ret, nullptr);
  EXPECT_EQ(CxeGetLinkReturn(ctx_, w("T3").data(), nullptr), CXE_ARGUMENT_ERROR);

  // Starts at a value no domain here has, so a call that forgot to write it would be noticed.
  uint16_t type = 99;
  EXPECT_EQ(get_domain_type(ctx_, w("T3").data(), &type), 0);
  EXPECT_EQ(type, 3);
  // A domain without a 201 record counts as type 0 with success, whereas NOTYPE, which has the
  // record but no type in it, is an error.
  EXPECT_EQ(get_domain_type(ctx_, w("NOLINK").data(), &type), 0);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(get_domain_type(ctx_, w("NOTYPE").data(), &type), CXE_API_ERROR);
  EXPECT_EQ(get_host_type(ctx_, w("DEMO").data(), w("PO1").data(), &type), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(get_host_type(ctx_, w("DEMO").data(), w("NOPO").data(), &type), CXE_NOT_FOUND);

  // A directory that cannot be read answers its code, never "no entry".
  cxenv_fail_set("QmdsEntryReadNoIterPrim:0:0x8101");
  // The injected failure applies to every call until it is cleared below, and each must pass the
  // code on unchanged. A lookup that took it for a missing entry would answer 0 or CXE_NOT_FOUND
  // here.
  EXPECT_EQ(get_domain_type(ctx_, w("T3").data(), &type), 0x8101);
  EXPECT_EQ(get_host_type(ctx_, w("DEMO").data(), w("PO1").data(), &type), 0x8101);
  EXPECT_EQ(CxeGetDomainLink(ctx_, w("T1").data(), nullptr), 0x8101);
  void* e = element_of({"INTERNET", "TOLVANE", "bob@example.com"});
  uint8_t kind = 3;
  EXPECT_EQ(g_ident_dest(ctx_, &e, &kind, nullptr, nullptr, nullptr), 0x8101);
  EXPECT_EQ(kind, 3);  // not written
  _QmmmFree(e);
  cxenv_fail_set(nullptr);
}

// The lookups keep their answers while the directory stays the same: a
// change another process makes (replaced by rename, or rewritten in place)
// is seen by the very next lookup.
TEST_F(Links, ALinkChangedByAnotherProcessIsSeenByTheNextLookup) {
  const std::string file = g_->gateway() + "/../../cxdir.txt";
  std::string before;
  {
    std::ifstream in(file, std::ios::binary);
    before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The start of T1's record as the fixture writes it; the find fails loudly if the two ever
  // differ.
  const std::string own_t1 = R"(50162="T1" 50035="DEMO" 50121=3 50062="TOLVANE")";
  const size_t at = before.find(own_t1);
  ASSERT_NE(at, std::string::npos);
  std::string after = before;
  // T1 now goes through another post office and loses its link, while NOLINK gains one, so the
  // change is visible in both directions.
  after.replace(at, own_t1.size(), R"(50162="T1" 50035="DEMO" 50121=3 50062="OTHER")");
  after += "record 227 50162=\"NOLINK\" 50035=\"DEMO\" 50121=3 50062=\"TOLVANE\"\n";
  // The child leaves with _exit, which skips exit handlers and destructors, so its copy of the
  // running gateway is not shut down. The parent waits for it, so the file is complete before the
  // next lookup.
  auto in_child = [](const std::function<bool()>& write) {
    const pid_t pid = fork();
    if (pid == 0) _exit(write() ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  auto linked = [&](const char* domain) { return CxeGetDomainLink(ctx_, w(domain).data(), nullptr); };
  // The second pass repeats the questions with the file unchanged, so answers are already held
  // when the change comes.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(linked("T1"), 0);
    EXPECT_EQ(linked("NOLINK"), CXE_NOT_FOUND);
  }
  // The stream is a temporary that closes at the end of its statement, so the new file is complete
  // before rename puts it in place of the old one.
  in_child([&] {
    const std::string temp = file + ".new";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << after;
    return std::rename(temp.c_str(), file.c_str()) == 0;
  });
  EXPECT_EQ(linked("T1"), CXE_NOT_FOUND);
  EXPECT_EQ(linked("NOLINK"), 0);
  EXPECT_EQ(linked("NOLINK"), 0);
  // The same file is truncated and rewritten this time. The stream closes when the lambda returns,
  // before _exit, which would not flush it.
  in_child([&] { return static_cast<bool>(std::ofstream(file, std::ios::binary | std::ios::trunc) << before); });
  EXPECT_EQ(linked("T1"), 0);
  EXPECT_EQ(linked("NOLINK"), CXE_NOT_FOUND);
}

}  // namespace
