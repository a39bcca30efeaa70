// The gateway's configuration from fixture directories in the stand-in's
// directory format: what lands in the state, each failure with its code and
// log entry, the gateway program's block and custom records, and that the
// freeing (also after every failure) leaves nothing allocated.
#include "engine/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qmmem.h"
#include "cxenv1a/temp_dir.h"
#include "engine/result.h"
#include "engine/stats_fixture.h"
#include "tolvane_strings.h"

namespace {

// What the callbacks below saw, plus the answers they are to give. A test sets initAnswer or
// recordAnswer to non-zero before the load to play a gateway program that refuses.
struct Seen {
  std::vector<std::pair<uint16_t, uint32_t>> entries;  // level, entry
  int inits = 0, frees = 0;
  std::vector<std::string> records;  // items of each ConfigRecord call
  QmRc initAnswer = 0, recordAnswer = 0;
  void* block = nullptr;
};
// Global because the callbacks are plain functions with no way to reach the fixture. It has to be
// reset for every test and every failure case, or old counts and log entries would satisfy later
// checks.
Seen g_seen;

void probe(CxeCtx*, uint16_t level, uint32_t entry) { g_seen.entries.emplace_back(level, entry); }
// Remembers the block, so that on_record and on_free can check that they are handed the same one.
QmRc on_init(CxeCtx*, void* block) {
  ++g_seen.inits;
  g_seen.block = block;
  return g_seen.initAnswer;
}
// The value is copied by its length, not as a C string, because the item data contains zero bytes.
QmRc on_record(const QmfField* value, void* block) {
  EXPECT_EQ(block, g_seen.block);
  g_seen.records.emplace_back(static_cast<const char*>(value->value.p), value->length);
  return g_seen.recordAnswer;
}
QmRc on_free(void* block) {
  EXPECT_EQ(block, g_seen.block);
  ++g_seen.frees;
  return 0;
}

// A complete gateway object. Several values are chosen to show a conversion: 50038 has mixed case
// and a non-ASCII letter, 50054, 50123 and 50160 have bits above the low 16, and 50999 is a field
// the loader should pass over. Tests alter single fields with replace(), so its exact spelling
// matters to them.
const char* const GATEWAY =
    "record 204 50035=\"Dom1\" 50062=\"INET\" 50038=\"InEt-Gw_\xC3\x89\" 50024=3 50030=2 "
    "50032=\"inet-gw_\xC3\x89\" 50043=600 50050=300 50051=5 50053=7 50054=0x10078 50055=600 "
    "50056=30 50057=1 50059=14 50063=\"cmd\" 50088=\"Europe/Berlin\" 50117=\"INTERNET\" "
    "50123=0x10001 50124=1 50139=31 50140=\"SMTP\" 50150=2 50160=0x10001 63002=2048 63003=9 "
    "50999=\"ignored\"\n";

// Builds the fixture directory around the given gateway object. It also holds near misses that a
// correct load must not pick up: a 204 record for PO1, an administrator of OTHER, and a CONFIG2
// custom record. The 201 records are deliberately not in name order, with two of type 2, so that
// index order and file order give different answers.
std::string directory(const std::string& gateway = GATEWAY, const std::string& extra = "") {
  std::string t =
      "cxdir 1\n"
      "gateway-dir inetgw \"Dom1\" \"INET\"\n"
      "record 201 50035=\"Zeta\" 50161=2 50139=999\n"
      "record 201 50035=\"Dom1\" 50161=1 50139=4711\n"
      "record 201 50035=\"Adm\" 50161=2 50139=815\n"
      "record 204 50035=\"Dom1\" 50062=\"PO1\" 50168=1\n";
  t += gateway;
  // One administrator for each level from 1 to 4, with the level in the user name so that a mix-up
  // shows in the result.
  for (int level = 1; level <= 4; ++level)
    t += "record 212 50035=\"Dom1\" 50062=\"INET\" 50154=" + std::to_string(level) +
         " 50005=\"Dom1\" 50006=\"PO1\" 50007=\"admin" + std::to_string(level) + "\"\n";
  t += "record 212 50035=\"Dom1\" 50062=\"OTHER\" 50154=1 50005=\"Dom1\" 50006=\"PO1\" "
       "50007=\"stranger\"\n";
  t += "record 230 50012=\"CXSC\" 50035=\"Dom1\" 50062=\"INET\" 50105=b\"CONFIG1\" "
       "50102=items{1:x\"4142\"}\n";
  t += "record 230 50012=\"CXSC\" 50035=\"Dom1\" 50062=\"INET\" 50105=b\"CONFIG2\" "
       "50102=items{1:x\"5a5a\"}\n";
  return t + extra;
}

// Changes the first occurrence alone. A search text that isn't found fails the test, since an
// unchanged fixture would otherwise let a case run on the wrong data.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Null becomes "<null>", so a missing string shows up as a failed comparison instead of a crash.
std::string text(const void* w) { return w ? CxHostToUtf8(static_cast<const uint16_t*>(w)) : "<null>"; }

// Loads run against a real directory file written by use(), with the three program callbacks and a
// log probe in place. TearDown() frees the configuration once more, so free_gateway_config must
// accept a state that a test has already freed.
class ConfigTest : public GatewayTest {
 protected:
  void Configure(CxeDescriptor* d) override {
    g_seen = Seen{};
    d->configBlockSize = 16;
    d->ConfigInit = on_init;
    d->ConfigRecord = on_record;
    d->ConfigFree = on_free;
  }
  // The preset log values 2, 1024 and 7 differ from the directory's 3, 2048 and 9, so a test can
  // tell whether a value was taken over or left alone.
  void SetUp() override {
    GatewayTest::SetUp();
    st->config.logProbe = probe;
    // Borrowed from the fixture's std::string, not taken from the allocator. TearDown() therefore
    // clears the pointer before the base class cleans up, and it must never reach
    // free_gateway_strings.
    st->paths.homeName = homeName.data();
    st->log.fileLogLevel = st->log.screenLogLevel = 2;
    st->log.logMax = 1024;
    st->log.logDays = 7;
  }
  void TearDown() override {
    // The configuration goes first, while the context and its address book are still there; the
    // book is closed after that.
    free_gateway_config(ctx);
    (void)QmdsABClose(static_cast<QmdsAB>(ctx->addressBook));
    ctx->addressBook = nullptr;
    st->paths.homeName = nullptr;
    GatewayTest::TearDown();
  }
  // A fresh directory file for every load: the stand-in re-reads a changed file.
  void use(const std::string& contents) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the directory is opened again.
    std::ofstream(dir / "cxdir.txt", std::ios::trunc) << contents;
    (void)QmdsABClose(static_cast<QmdsAB>(ctx->addressBook));
    QmdsAB ab = nullptr;
    ASSERT_EQ(QmdsABOpenPrim(dir.path().c_str(), nullptr, 0, 0, 0, 0, &ab), 0) << qmds_last_load_error();
    ctx->addressBook = ab;
  }
  // Entry and level must both match in the same log call. The default is 4, the level of nearly
  // all the failures tested here.
  bool logged(uint32_t entry, uint16_t level = 4) const {
    for (auto& e : g_seen.entries)
      if (e.second == entry && e.first == level) return true;
    return false;
  }
  // Renders each item as "level domain.po.user" in list order. The next item is fetched while the
  // current one is still held, because QmlstNext takes the current one as its starting point; each
  // item is then released. The list itself stays with the state.
  std::vector<std::string> admins() {
    std::vector<std::string> out;
    QmlstList* list = st->config.adminList;
    for (void* p = list ? QmlstFirst(list) : nullptr; p;) {
      auto* a = static_cast<CxeAdminItem*>(p);
      out.push_back(std::to_string(a->level) + " " + text(a->domain) + "." + text(a->po) + "." + text(a->user));
      void* next = QmlstNext(list, p);
      QmlstRelease(list, p);
      p = next;
    }
    return out;
  }
  TempDir dir;
  std::string homeName = "inetgw";
};

TEST_F(ConfigTest, FullGatewayObjectLandsInTheState) {
  use(directory());
  // Counted after use(), so blocks held by the open address book belong to the baseline and only
  // the load's own blocks can make a difference.
  const long live = cxenv_mem_live_blocks();
  ASSERT_EQ(load_gateway_config(ctx), 0);
  const CxeConfigState& c = st->config;
  EXPECT_EQ(text(c.gatewayDomain), "Dom1");
  EXPECT_EQ(text(c.gatewayPo), "INET");
  EXPECT_EQ(text(c.gatewayId), "inet-gw_\xC3\x89") << "A-Z lowered, other letters kept";
  EXPECT_EQ(text(c.gatewayDescription), "inet-gw_\xC3\x89");
  EXPECT_EQ(text(c.gatewayAddress), "SMTP");
  EXPECT_EQ(text(c.foreignNames), "INTERNET");
  EXPECT_EQ(text(c.field50063), "cmd");
  EXPECT_STREQ(c.timeZoneName, "Europe/Berlin");
  EXPECT_NE(c.timeZone, nullptr);
  EXPECT_EQ(st->log.fileLogLevel, 3);
  EXPECT_EQ(st->log.screenLogLevel, 3);
  EXPECT_EQ(st->traceOn, 0);
  EXPECT_EQ(c.statusLevel, 2);
  EXPECT_EQ(c.retryLimit, 7);
  // The directory holds 0x10078; cutting it to 16 bits leaves 0x78, which is 120.
  EXPECT_EQ(c.retryInterval, 0x78u) << "the low 16 bits";
  EXPECT_EQ(st->stats.statsWindowSpan, 600u);
  EXPECT_EQ(c.idleInterval, 30u);
  EXPECT_EQ(c.restartWanted, 1u);
  EXPECT_EQ(c.correlationDays, 14);
  EXPECT_EQ(c.accountingOn, 1u);
  EXPECT_EQ(c.correlationOn, 1u);
  EXPECT_EQ(c.gatewayAuth, 31u);
  EXPECT_EQ(st->log.logMax, 2048);
  EXPECT_EQ(st->log.logDays, 9);
  EXPECT_EQ(cxe_config_summary_field(ctx, 50043), 600u);
  EXPECT_EQ(cxe_config_summary_field(ctx, 50050), 300u);
  EXPECT_EQ(cxe_config_summary_field(ctx, 50051), 5u);
  EXPECT_EQ(cxe_config_summary_field(ctx, 50150), 2u);
  // Also cut to the low 16 bits: 0x10001 gives 1.
  EXPECT_EQ(cxe_config_summary_field(ctx, 50160), 1u);
  EXPECT_EQ(admins(), (std::vector<std::string>{"1 Dom1.PO1.admin1", "2 Dom1.PO1.admin2", "3 Dom1.PO1.admin3",
                                                "4 Dom1.PO1.admin4"}));
  EXPECT_EQ(text(c.taskDomain), "Adm") << "the first type-2 domain in index order, not in file order";
  // The authority comes from the same 201 record as the name: 815 is Adm's value, whereas Zeta has
  // 999 and Dom1 4711.
  EXPECT_EQ(c.domainAuth, 815u);
  EXPECT_EQ(g_seen.inits, 1);
  EXPECT_EQ(st->agentConfig, g_seen.block);
  // Item 1 with the bytes 41 42 arrives as number 1 and length 2, both 16 bits with the low byte
  // first, then "AB" and two zero bytes: eight in all. The length is given explicitly because of
  // the zeros, and the literal is split because A and B are hex digits that would otherwise extend
  // the \x00 escape.
  EXPECT_EQ(g_seen.records, std::vector<std::string>{std::string("\x01\x00\x02\x00"
                                                                 "AB\x00\x00",
                                                                 8)})
      << "CONFIG1 only";
  // A clean load writes no log entry at all through the probe.
  EXPECT_TRUE(g_seen.entries.empty());

  // Freed here by hand so the block count and the cleared pointers can be checked; the pointers
  // must be null for the second free in TearDown() to find nothing left.
  free_gateway_config(ctx);
  EXPECT_EQ(g_seen.frees, 1);
  EXPECT_EQ(cxenv_mem_live_blocks(), live) << "everything given back";
  EXPECT_EQ(st->config.gatewayId, nullptr);
  EXPECT_EQ(st->config.adminList, nullptr);
  EXPECT_EQ(st->config.timeZone, nullptr);
  EXPECT_EQ(st->agentConfig, nullptr);
}

TEST_F(ConfigTest, OptionsGivenBeatTheDirectory) {
  // Level 0 in the directory would switch tracing on. With the option given, level 2 stays in
  // force, and tracing has to follow that instead.
  use(replace(directory(), "50024=3", "50024=0"));
  st->log.logLevelGiven = st->log.logMaxGiven = st->log.logDaysGiven = 1;
  ASSERT_EQ(load_gateway_config(ctx), 0);
  EXPECT_EQ(st->log.fileLogLevel, 2);
  EXPECT_EQ(st->log.logMax, 1024);
  EXPECT_EQ(st->log.logDays, 7);
  EXPECT_EQ(st->traceOn, 0) << "from the level in force";
}

TEST_F(ConfigTest, LevelZeroTurnsTracingOnAndLogMaxZeroMeansNoLimit) {
  // Two special zeros: level 0 turns tracing on, and a maximum of 0 is stored as -1.
  use(replace(replace(directory(), "50024=3", "50024=0"), "63002=2048", "63002=0"));
  st->traceOn = 0;
  ASSERT_EQ(load_gateway_config(ctx), 0);
  EXPECT_EQ(st->log.fileLogLevel, 0);
  EXPECT_EQ(st->traceOn, 1);
  EXPECT_EQ(st->log.logMax, -1);
  // The second load has level 3 in its directory, so a trace flag still set from the first would
  // show here.
  free_gateway_config(ctx);
  use(directory());
  ASSERT_EQ(load_gateway_config(ctx), 0);
  EXPECT_EQ(st->traceOn, 0) << "recomputed at every load";
}

TEST_F(ConfigTest, TaskDomainSearchGoesOnInTheNextBatch) {
  // With Adm taken out, B100 to B129 and Dom1 come before Zeta in the index. All 31 are of type 1,
  // so the search has to carry on past them to find the first type-2 domain.
  std::string many;
  for (int i = 0; i < 30; ++i) many += "record 201 50035=\"B" + std::to_string(100 + i) + "\" 50161=1\n";
  std::string d = replace(directory(), "record 201 50035=\"Adm\" 50161=2 50139=815\n", "");
  use(d + many);
  ASSERT_EQ(load_gateway_config(ctx), 0);
  EXPECT_EQ(text(st->config.taskDomain), "Zeta") << "after 31 domains of other types";
  EXPECT_EQ(st->config.domainAuth, 999u);
}

TEST_F(ConfigTest, NoCustomRecordIsSuccess) {
  // Renaming CONFIG1 leaves CONFIG2 and CONFIG3, neither of which may be delivered. The block is
  // still set up once.
  use(replace(directory(), "b\"CONFIG1\"", "b\"CONFIG3\""));
  ASSERT_EQ(load_gateway_config(ctx), 0);
  EXPECT_TRUE(g_seen.records.empty());
  EXPECT_EQ(g_seen.inits, 1);
}

TEST_F(ConfigTest, WithoutABlockSizeNoProgramBlock) {
  // A size of 0 skips ConfigInit, yet ConfigRecord still runs and receives a null block, which
  // on_record compares with the null in g_seen.
  st->desc.configBlockSize = 0;
  use(directory());
  ASSERT_EQ(load_gateway_config(ctx), 0);
  EXPECT_EQ(g_seen.inits, 0);
  EXPECT_EQ(st->agentConfig, nullptr);
  ASSERT_EQ(g_seen.records.size(), 1u) << "records reach the program all the same";
}

// One way for a load to fail, with the return code and the log entry it must produce. The
// directory is a function, so its text is built when the case runs.
struct FailCase {
  const char* name;
  std::function<std::string()> dir;
  // Names a function, which call of it should fail, and the answer to give.
  // "QmdsEntryReadNoIterPrim:2:0xD107" lets the first read, the gateway object, succeed and fails
  // the second, the administrators; the third is the authority.
  const char* fault;  // a fault plan, or null
  QmRc code;
  uint32_t entry;
  uint16_t level;
};

TEST_F(ConfigTest, FailuresGiveTheirCodeAndEntryAndFreeEverything) {
  // The call numbers depend on the order of the loader's reads and copies. Adding or moving a copy
  // in the loader shifts the _QmmmDup numbers, and a case would then test a different failure than
  // its name says.
  const FailCase cases[] = {
      {"gateway not in the directory", [] { return replace(directory(), "inetgw", "othergw"); }, nullptr,
       CXE_DB_CONTEXT_ERROR, STR_GATEWAY_NOT_IN_DIRECTORY, 4},
      {"gateway name read fails", [] { return directory(); }, "QmdsCxGetName:1:0x8101", CXE_DB_CONTEXT_ERROR,
       STR_GATEWAY_NAME_FAILED, 4},
      {"object without 50038", [] { return replace(directory(), "50038=\"InEt-Gw_\xC3\x89\" ", ""); }, nullptr,
       CXE_DB_MISSING_DATA, STR_GATEWAY_RECORD_MISSING, 4},
      {"50038 that is no text", [] { return replace(directory(), "50038=\"InEt-Gw_\xC3\x89\"", "50038=5"); },
       nullptr, CXE_DB_MISSING_DATA, STR_GATEWAY_RECORD_MISSING, 4},
      {"no gateway object", [] { return replace(directory(), GATEWAY, ""); }, nullptr, CXE_DB_MISSING_DATA,
       STR_GATEWAY_RECORD_MISSING, 4},
      {"two gateway objects", [] { return directory(GATEWAY, GATEWAY); }, nullptr, CXE_DB_MISSING_DATA,
       STR_GATEWAY_RECORD_MISSING, 4},
      {"object read fails", [] { return directory(); }, "QmdsEntryReadNoIterPrim:1:0xD107", CXE_DB_READ_ERROR,
       STR_GATEWAY_READ_FAILED, 4},
      {"unknown time zone", [] { return replace(directory(), "Europe/Berlin", "Mars/Olympus"); }, nullptr,
       CXE_TIME_ZONE_ERROR, STR_GATEWAY_READ_FAILED, 4},
      {"domain cannot be copied", [] { return directory(); }, "_QmmmDup:1:1", CXE_OUT_OF_MEMORY, STR_NO_DIRECTORY,
       4},
      {"id cannot be copied", [] { return directory(); }, "_QmmmDup:3:1", CXE_OUT_OF_MEMORY, STR_NO_DIRECTORY, 4},
      {"description cannot be copied", [] { return directory(); }, "_QmmmDup:4:1", CXE_OUT_OF_MEMORY,
       STR_NO_DIRECTORY, 4},
      {"administrator cannot be copied", [] { return directory(); }, "_QmmmDup:12:1", CXE_OUT_OF_MEMORY,
       STR_NO_DIRECTORY, 4},
      {"administrator read fails", [] { return directory(); }, "QmdsEntryReadNoIterPrim:2:0xD107",
       CXE_DB_READ_ERROR, STR_GATEWAY_READ_FAILED, 4},
      {"no administration domain",
       [] {
         // Zeta becomes type 1 and Adm type 4, which leaves no domain of type 2.
         return replace(replace(directory(), "50161=2 50139=999", "50161=1"), "50161=2 50139=815", "50161=4");
       },
       nullptr, CXE_DB_MISSING_DATA, STR_GATEWAY_RECORD_MISSING, 4},
      {"domain index read fails", [] { return directory(); }, "QmdsEntryReadPrim:1:0x820A", CXE_DB_MISSING_DATA,
       STR_GATEWAY_RECORD_MISSING, 4},
      {"authority read fails", [] { return directory(); }, "QmdsEntryReadNoIterPrim:3:0xD107", CXE_DB_READ_ERROR,
       STR_GATEWAY_READ_FAILED, 2},
      {"program refuses its block", [] { return directory(); }, nullptr, CXE_OUT_OF_MEMORY, STR_NO_DIRECTORY, 4},
      {"program refuses a record", [] { return directory(); }, nullptr, CXE_OUT_OF_MEMORY, STR_NO_DIRECTORY, 4},
      {"custom records do not decode", [] { return directory(); }, "QmdsCustomRecRead:1:0xD70A", CXE_OUT_OF_MEMORY,
       STR_NO_DIRECTORY, 4},
  };
  for (const FailCase& k : cases) {
    SCOPED_TRACE(k.name);
    use(k.dir());
    // Clears the entries of the case before; otherwise logged() could find an old entry with the
    // same number.
    g_seen = Seen{};
    // The two refusals have no fault plan and are picked by name, so renaming either case means
    // changing the string here too.
    g_seen.initAnswer = std::string(k.name) == "program refuses its block" ? 1 : 0;
    g_seen.recordAnswer = std::string(k.name) == "program refuses a record" ? 1 : 0;
    const long live = cxenv_mem_live_blocks();
    // Set after use(), so that opening the directory doesn't use up any of the counted calls, and
    // cleared straight after the load so the checks run undisturbed.
    cxenv_fail_set(k.fault);
    EXPECT_EQ(load_gateway_config(ctx), k.code);
    cxenv_fail_set(nullptr);
    EXPECT_TRUE(logged(k.entry, k.level));
    EXPECT_EQ(cxenv_mem_live_blocks(), live) << "a failed load keeps nothing";
    EXPECT_EQ(st->config.gatewayDomain, nullptr);
    EXPECT_EQ(st->config.adminList, nullptr);
    EXPECT_EQ(st->agentConfig, nullptr);
    // Holds for cases that fail before ConfigInit, with 0 and 0, and for those after it, with 1
    // and 1. A program that refuses its block still gets ConfigFree for it.
    EXPECT_EQ(g_seen.frees, g_seen.inits) << "a block that was set up is handed back";
  }
}

TEST_F(ConfigTest, WithoutAHomeNameTheLoadFails) {
  use(directory());
  // With no name to look up, the load gives the same code and entry as a failed copy.
  st->paths.homeName = nullptr;
  EXPECT_EQ(load_gateway_config(ctx), CXE_OUT_OF_MEMORY);
  EXPECT_TRUE(logged(STR_NO_DIRECTORY));
}

TEST_F(ConfigTest, OtherTimeZoneAnswersAreLoggedAndTheGatewayRunsOnGmt) {
  use(directory());
  // Any error other than an unknown zone is logged but doesn't stop the load. The zone's name is
  // kept while timeZone stays null; compare the "unknown time zone" case, which fails with
  // CXE_TIME_ZONE_ERROR.
  cxenv_fail_set("QmdsTZToQMDate:1:0x8101");
  ASSERT_EQ(load_gateway_config(ctx), 0);
  EXPECT_TRUE(logged(STR_GATEWAY_READ_FAILED));
  EXPECT_EQ(st->config.timeZone, nullptr);
  EXPECT_STREQ(st->config.timeZoneName, "Europe/Berlin");
}

TEST_F(ConfigTest, AdministratorsAreOptionalAndAReloadKeepsNoLeftovers) {
  std::string d = directory();
  // Replaces the start of the four INET administrator records. The one for OTHER stays, and must
  // not end up in the list.
  for (int level = 1; level <= 4; ++level)
    d = replace(d, "record 212 50035=\"Dom1\" 50062=\"INET\" 50154=" + std::to_string(level), "#");
  use(d);
  ASSERT_EQ(load_gateway_config(ctx), 0);
  EXPECT_EQ(st->config.adminList, nullptr);
  free_gateway_config(ctx);
  // The free just above has counted once already; from 0 the counter shows just what the double
  // load does.
  g_seen.frees = 0;
  use(directory());
  const long live = cxenv_mem_live_blocks();
  ASSERT_EQ(load_gateway_config(ctx), 0);
  // The second load has to release what the first one left in the state. If it overwrote the
  // pointers, the final block count would be too high, and a list that was added to would hold
  // eight administrators.
  ASSERT_EQ(load_gateway_config(ctx), 0) << "a second load without a free";
  EXPECT_EQ(admins().size(), 4u);
  EXPECT_EQ(g_seen.frees, 1) << "the first block went back before the second";
  free_gateway_config(ctx);
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
}

TEST_F(ConfigTest, ACopyFailureOfTheDescriptionLetsTheWalkGoOn) {
  use(directory());
  // The gateway record's two texts, the id, then the description.
  cxenv_fail_set("_QmmmDup:4:1");
  EXPECT_EQ(load_gateway_config(ctx), CXE_OUT_OF_MEMORY);
  // The load still ends in an error, and the log level it read is not put back to the old value.
  EXPECT_EQ(st->log.fileLogLevel, 3) << "fields after the description were read";
  EXPECT_TRUE(logged(STR_NO_DIRECTORY));
  // Back to the preset, so the 3 from the load before can't pass for a value read by the next one.
  st->log.fileLogLevel = 2;
  cxenv_fail_set("_QmmmDup:3:1");
  EXPECT_EQ(load_gateway_config(ctx), CXE_OUT_OF_MEMORY);
  EXPECT_EQ(st->log.fileLogLevel, 2) << "any other copy stops the walk";
}

TEST_F(ConfigTest, PathStringsAreFreed) {
  CxePathsState& p = st->paths;
  // The fixture's borrowed name is dropped first, because free_gateway_strings gives homeName back
  // to the allocator.
  st->paths.homeName = nullptr;
  const long live = cxenv_mem_live_blocks();
  // Five strings are allocated, one of them in the log state instead of the paths. The count has
  // to return to the baseline, and every pointer has to be null afterwards, so that a second free
  // would find nothing.
  for (char** s : {&p.workDir, &st->log.logPath, &p.logDir, &p.homeDir, &p.homeName})
    *s = static_cast<char*>(_QmmmAllocLocked(240));
  free_gateway_strings(ctx);
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
  for (char* s : {p.workDir, st->log.logPath, p.logDir, p.homeDir, p.homeName, p.correlationDir})
    EXPECT_EQ(s, nullptr);
}

}  // namespace
