// The route table read from "route.cfg" and the address-pattern slots.
#include "inetconv/route.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cxenv1a/qmmem.h"
#include "cxenv1a/temp_dir.h"  // tests/cxenv1a
#include "program_fixture.h"

namespace {

// Runs route files and hand-built entries through the route reader and checks lookups, pattern
// normalisation and address matching. A lookup rewrites the destination buffer in place, so
// look_up copies its argument into a zero-filled 64-byte array, where at most 63 characters leave
// a terminator, and returns what the lookup left there. A destination with no route comes back
// unchanged. The fixture's tests write "route.cfg" into a temporary directory and read it into the
// agent record's table, which teardown frees before comparing the count of live memory blocks.
std::string look_up(const RouteEntry* table, const std::string& destination) {
  char buffer[64] = {};
  std::strncpy(buffer, destination.c_str(), sizeof buffer - 1);
  EXPECT_EQ(RouteLookup(table, buffer, sizeof buffer), 0);
  return buffer;
}

class RouteTableTest : public ::testing::Test {
 protected:
  TempDir dir;
  ProgramState program;
  // Members are initialised in declaration order, so this count is taken after program is built
  // and includes the blocks it holds. Moving it above program would make the check in TearDown
  // fail for blocks that are not the table's.
  long blocks = cxenv_mem_live_blocks();

  // Passes the reader's code through and leaves the table on the agent record, where table() finds
  // it. A second call in one test replaces the file.
  QmRc read(const std::string& text) {
    TempDir::put(dir / "route.cfg", text);
    return ReadRouteTable(program.ctx, dir.path().c_str());
  }
  RouteEntry* table() { return program.agent()->routeTable; }
  // Runs while program still exists, so the agent record can be reached. The table may already be
  // null here, as after a failed read.
  void TearDown() override {
    RouteFree(&program.agent()->routeTable);
    EXPECT_EQ(cxenv_mem_live_blocks(), blocks);
  }
};

TEST_F(RouteTableTest, TheFileDecidesWhereMailGoes) {
  const std::string host64(64, 'h');
  // The text mixes CRLF and LF endings, a leading tab, a run of tabs and blanks as separator and a
  // last line with no line end. Only the first run of blanks splits pattern from host, so "smart
  // host   with words" keeps its inner spaces.
  ASSERT_EQ(read("# routes\r\n"
                 "example.com relay.one\n"
                 "\t*.example.org relay.two\r"
                 "\n"
                 "twice.test first\n"
                 "twice.test second\n"
                 "UPPER.NET relay.upper\n"
                 "words.test smart host   with words\n"
                 "lonely.test\n"
                 "; a comment\n"
                 "* relay.star\n"
                 "long.test " +
                 host64 + "\n" + "glued.test\t \tglued.host"),
            0);
  // Equal columns mean that no route applied. "a.b.c.example.org" ends in ".example.org" and is
  // routed, while "xexample.org" has an "x" where the dot must be. A match replaces the whole
  // buffer, so "example.com!user" loses its "!user" too.
  const struct {
    const char* destination;
    const char* routed;
  } cases[] = {
      {"example.com", "relay.one"},
      {"EXAMPLE.COM", "relay.one"},
      {"example.com!user", "relay.one"},
      {"sub.example.com", "sub.example.com"},  // a plain pattern names no subdomain
      {"example.community", "example.community"},
      {"a.example.org", "relay.two"},
      {"a.b.c.example.org", "relay.two"},
      {"example.org", "example.org"},  // "*." names subdomains only
      {"xexample.org", "xexample.org"},
      {"twice.test", "second"},  // the later line wins
      {"upper.net", "relay.upper"},
      {"words.test", "smart host   with words"},
      {"lonely.test", "lonely.test"},
      {"trailing.", "relay.star"},  // "*" alone: a "." at the end
      {"trailing.!u", "relay.star"},
      {"plain.host", "plain.host"},
      {".", "."},                  // the first character is no label boundary
      {"long.test", "long.test"},  // its host did not fit a send file's room
      {"glued.test", "glued.host"},
  };
  for (const auto& c : cases) EXPECT_EQ(look_up(table(), c.destination), c.routed) << c.destination;
}

TEST_F(RouteTableTest, AMissingFileLeavesNoTable) {
  ASSERT_EQ(read("example.com relay\n"), 0);
  // Without a table from the first read, the null check at the end would prove nothing.
  ASSERT_NE(table(), nullptr);
  std::remove((dir / "route.cfg").c_str());
  // A failed read also drops the routes of the earlier one; they do not stay in force.
  EXPECT_EQ(ReadRouteTable(program.ctx, dir.path().c_str()), 0x8209);
  EXPECT_EQ(table(), nullptr);
}

TEST_F(RouteTableTest, TheDestinationKeepsItsRoom) {
  RouteEntry* routes = nullptr;
  char pattern[] = "small.test";
  // The host has 27 characters and needs 28 bytes with its terminator, but the destination has 12.
  // The lookup still answers 0 and leaves the 10 characters of "small.test" as they were.
  ASSERT_EQ(RouteAdd(&routes, pattern, "a-host-longer-than-the-room"), 0);
  char destination[12] = "small.test";
  EXPECT_EQ(RouteLookup(routes, destination, sizeof destination), 0);
  EXPECT_STREQ(destination, "small.test");
  RouteFree(&routes);
  EXPECT_EQ(routes, nullptr);
}

TEST(RoutePattern, StarFormsAreStoredWithALeadingDot) {
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {{"*.example.com", ".example.com"},
               {"*example.com", ".example.com"},
               {"*", "."},
               {"example.com", "example.com"},
               {".example.com", ".example.com"}};
  // The text is copied to a writable array because route_normalise edits in place. "*.example.com"
  // shrinks from 13 to 12 characters, while "*example.com" keeps its length, the star becoming the
  // dot.
  for (const auto& c : cases) {
    char text[64];
    std::strcpy(text, c.given);
    route_normalise(text);
    EXPECT_STREQ(text, c.stored) << c.given;
  }
}

TEST(AddressPatternSlots, MatchInRouteFormOnHostHopsOnly) {
  ProgramState program;
  ASSERT_TRUE(program.ready);
  // Counted after the program is up, so only what the rows allocate can change it.
  const long blocks = cxenv_mem_live_blocks();
  const struct {
    const char* pattern;
    const char* address;
    int match;
  } cases[] = {
      {"example.com", "user@example.com", 1},
      {"example.com", "user@sub.example.com", 0},
      {"*.example.com", "user@sub.example.com", 1},
      {"*.example.com", "user@a.b.example.com", 1},
      {"*.example.com", "user@example.com", 0},
      {"*.EXAMPLE.com", "user@Sub.Example.COM", 1},
      // A "." pattern never matches inside the local part.
      {"*.example.com", "john.example.com@other.net", 0},
      {"*.example.com", "\"x.example.com!y\"@other.net", 0},
      // The first hop of a relayed address is where it goes first.
      {"*.example.com", "user%other.net@gw.example.com", 1},
      {"other.net", "user%other.net@gw.example.com", 0},
      {"user@example.com", "user@example.com", 1},
      {"user@example.com", "other@example.com", 0},
      {"*", "user@host.", 1},
      {"*", "user@host.com", 0},
  };
  for (const auto& c : cases) {
    void* stored = nullptr;
    ASSERT_EQ(CxParseAddrPattern(program.ctx, c.pattern, &stored), 0);
    // No row expects -1, so a call that fails to set the result shows up as a mismatch.
    int match = -1;
    EXPECT_EQ(CxMatchAddrPattern(program.ctx, c.address, stored, &match), 0);
    EXPECT_EQ(match, c.match) << c.pattern << " against " << c.address;
    // The parsed pattern belongs to the caller. Each row must free its own or the block count
    // after the loop will be too high.
    _QmmmFree(stored);
  }
  EXPECT_EQ(cxenv_mem_live_blocks(), blocks);
}

}  // namespace
