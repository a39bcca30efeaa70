// Route-form rewrites in place, checked against a table and, for plain
// addresses, against python3's own address parser.
#include "access/addrsyntax.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/temp_dir.h"

namespace {

struct RouteRow {
  const char* address;
  const char* route;
  bool plain;  // an ordinary addr-spec that python3 parses as well
};

const RouteRow kRoutes[] = {
    {"u@h", "h!u", true},
    {"u%r@h", "h!r!u", true},
    {"u%v%r@h", "h!r!v!u", true},
    {"@a,@b:u@c", "a!b!c!u", false},
    {"@a:u@c", "a!c!u", false},
    {"@a,@b:u%r@c", "a!b!c!r!u", false},
    {"\"a@b\"@h", "h!\"a@b\"", true},
    {"\"a%b!c\"@h", "h!\"a%b!c\"", true},
    {"\"x y\"%r@h", "h!r!\"x y\"", true},
    {"\"a!!b\"@h", "h!\"a!!b\"", true},
    {"\"a\\\"@b\"@h", "h!\"a\\\"@b\"", true},
    {"a\\@b@h", "h!a\\@b", false},
    {"u@@h", "h!u", false},
    {"u", "u", false},
    {"", "", false},
};

std::string to_route(const char* address) {
  char buf[256];
  snprintf(buf, sizeof buf, "%s", address);
  AddressToRoute(buf);
  return buf;
}

std::string to_address(const std::string& route) {
  char buf[256];
  snprintf(buf, sizeof buf, "%s", route.c_str());
  RouteToAddress(buf);
  return buf;
}

TEST(AddrSyntax, AddressToRouteTable) {
  for (const RouteRow& row : kRoutes) EXPECT_EQ(to_route(row.address), row.route) << row.address;
}

TEST(AddrSyntax, RouteToAddressTable) {
  const struct {
    const char* route;
    const char* address;
  } rows[] = {
      {"a!b!u", "u%b@a"},
      {"h!u", "u@h"},
      {"a!b!c!u", "u%c%b@a"},
      {"h!\"a!b\"", "\"a!b\"@h"},
      {"h!a\\!b", "a\\!b@h"},
      {"u", "u"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(to_address(row.route), row.address) << row.route;
}

// Fills a 255-character address completely: the rewrite stays inside it.
TEST(AddrSyntax, FullBufferStaysInPlace) {
  std::string local(200, 'l');
  std::string host(53, 'h');
  char buf[256];
  snprintf(buf, sizeof buf, "%s@%s", local.c_str(), host.c_str());
  ASSERT_EQ(strlen(buf), 254u);
  AddressToRoute(buf);
  EXPECT_EQ(std::string(buf), host + "!" + local);
  RouteToAddress(buf);
  EXPECT_EQ(std::string(buf), local + "@" + host);
}

// The local part and host of each plain row, as python3 reads the address,
// equal those of the address that the route form gives back.
TEST(AddrSyntax, PlainRowsAgreeWithPython) {
  TempDir dir;
  std::string list = dir / "addresses";
  std::string in;
  std::vector<std::string> ours;
  for (const RouteRow& row : kRoutes) {
    if (!row.plain) continue;
    in += std::string(row.address) + "\n";
    std::string back = to_address(to_route(row.address));
    // The host follows the last "@"; local parts in these rows quote any "@".
    size_t at = back.rfind('@');
    ours.push_back(back.substr(0, at) + "\t" + back.substr(at + 1));
  }
  TempDir::put(list, in);
  std::string cmd =
      "/usr/bin/python3 -c 'import sys, email.utils as u\n"
      "for line in open(sys.argv[1]):\n"
      "    a = u.parseaddr(line.rstrip(\"\\n\"))[1]\n"
      "    local, _, host = a.rpartition(\"@\")\n"
      "    print(local + \"\\t\" + host)' " +
      list;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> theirs;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    theirs.push_back(s);
  }
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(theirs, ours);
}

}  // namespace
