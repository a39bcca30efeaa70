// The Internet side's start-up in process, on a demo host made by `cxhost
// init`: the program's switches and their stored forms, the spool tree, the
// configuration files, the set-file items and re-configuration; every run
// frees what it made.
#include "inetconv/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cxenv1a/diag.h"
#include "cxenv1a/exports.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "demo_host.h"
#include "engine/descriptor.h"
#include "engine/main.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "inetconv/agent.h"
#include "inetconv/charset_table.h"
#include "inetconv/entry.h"
#include "program_fixture.h"

namespace fs = std::filesystem;

namespace {

// A null pointer becomes "(null)", so a missing list entry shows up as a failed comparison and is
// never read.
std::string host16(const uint16_t* w) { return w ? CxHostToUtf8(w) : std::string("(null)"); }

// Runs the real start-up and shutdown inside the test process. A non-null ctx_ means that a
// program is up: start() fills it, stop() clears it, and TearDown stops whatever a case left
// running.
class StartupTest : public ::testing::Test {
 protected:
  // One host serves the whole suite, so a later case finds what an earlier one left under
  // gateway_, such as its spool directories. Only root_ is removed at the end.
  static void SetUpTestSuite() {
    DemoHost host;
    ASSERT_TRUE(make_demo_host("/tmp/inet-startup-XXXXXX", &host));
    root_ = host.root;
    gateway_ = host.gateway;
  }
  static void TearDownTestSuite() {
    (void)std::system(("rm -rf " + root_).c_str());  // a temporary folder of this test only
  }

  // The count is taken before anything is started and compared after stop(), so a case may start
  // and stop several times, or end with the program running, and a leaked block still fails it.
  void SetUp() override { blocks_ = cxenv_mem_live_blocks(); }
  void TearDown() override {
    if (ctx_) stop();
    EXPECT_EQ(cxenv_mem_live_blocks(), blocks_);
  }

  // Starts the gateway in process with the switches: the start-up's result.
  QmRc start(const std::vector<std::string>& switches) {
    // The order matters: the context is made from the descriptor, the state is hung on that
    // context, and ctx_->state is read only after both exist. stop() takes them down in reverse.
    cx_describe(&desc_);
    EXPECT_EQ(ctx_create(&ctx_, &desc_), 0);
    EXPECT_EQ(state_create(ctx_, &handle_, &desc_), 0);
    CxeState* s = ctx_->state;
    args_ = {std::string(TOLVANE_BIN_DIR) + "/inetconv_tests", "/home=" + gateway_};
    for (const std::string& a : switches) args_.push_back(a);
    // args_ owns the characters and argv_ only points into them. The pointers are collected once
    // args_ has stopped growing, because a growing vector moves its strings. Both are members, so
    // the pointers outlive this call.
    argv_.clear();
    for (std::string& a : args_) argv_.push_back(a.data());
    // The closing null follows the convention of main's argv. It is not counted, since argc is
    // taken from args_.
    argv_.push_back(nullptr);
    const int argc = static_cast<int>(args_.size());
    EXPECT_EQ(CxeLoadStrings(s->languageCode, s->languageVariant, 5, 0x33DF5541, "tolvane.fil", argc, argv_.data(),
                             &strings_),
              0);
    // The state borrows the fixture's table, so stop() frees the strings only after the state is
    // destroyed.
    s->strings = &strings_;
    // A failure while collecting the options skips the start-up and is returned as it is. ctx_
    // stays set in either case, so a failed start still has to be stopped.
    QmRc rc = CxeCollectOptions(ctx_, argc, argv_.data());
    if (rc == 0) rc = CxeStartUp(ctx_);
    return rc;
  }
  void stop() {
    // Needs a non-null ctx_. The pointer s is good only until state_destroy, which is why the
    // option blocks are released through it before that call.
    CxeState* s = ctx_->state;
    (void)CxeShutDown(ctx_, CXE_STOP_NORMAL);  // what it released is checked by the block count
    _QmmmFree(s->options.optionText);
    _QmmmFree(s->options.optionSource);
    s->options.optionText = s->options.optionSource = nullptr;
    CxeInstallSignals(nullptr);
    EXPECT_EQ(state_destroy(ctx_, &handle_), 0);
    EXPECT_EQ(ctx_destroy(&ctx_, &desc_), 0);
    CxeFreeStrings(&strings_);
    // Marks the program as gone, so TearDown does not stop it a second time.
    ctx_ = nullptr;
  }
  // The record belongs to the current context: fetch it again after each start(), as a pointer
  // from before stop() is stale.
  AgentRecord* agent() { return agent_record(ctx_); }

  static std::string root_;
  static std::string gateway_;
  CxeDescriptor desc_{};
  CxeCtx* ctx_ = nullptr;
  QmHandle handle_ = nullptr;
  CxeStringTable strings_{};
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  long blocks_ = 0;
};

std::string StartupTest::root_;
std::string StartupTest::gateway_;

TEST_F(StartupTest, WithoutSwitchesTheDefaultsHold) {
  ASSERT_EQ(start({}), 0);
  AgentRecord* a = agent();
  EXPECT_EQ(a->senderQualification, 3);
  EXPECT_EQ(a->wrapLength, 512);
  EXPECT_EQ(a->latin1Charset, CHARSET_NONE);
  EXPECT_EQ(a->eightBitCharset, CHARSET_NONE);
  EXPECT_STREQ(a->homeDirectory, gateway_.c_str());
  for (uint16_t flag : {a->uuencodeAll, a->useKoi8, a->useMime, a->rebuildReceived, a->attachWholeMessage,
                        a->quotedNameForms, a->addressOnRight, a->convertAttachments, a->pop3On, a->imap4On,
                        a->ldapOn, a->smtpOn, a->nameForms, a->agentPort, a->noticeKilobytes})
    EXPECT_EQ(flag, 0);
  EXPECT_STREQ(a->agentAddress, CxHostToUtf8(MailServerName).c_str());
  EXPECT_STREQ(a->internetDomain, "demo.example");
  // The length leaves out the NUL: "demo.example" has 12 characters.
  EXPECT_EQ(a->internetDomainLength, 12);
  EXPECT_STREQ(a->postmaster, "Postmaster@demo.example");
  EXPECT_NE(a->deferredStore, nullptr);
  // A null first entry is how an empty domain list looks.
  EXPECT_EQ(a->mimeDomains[0], nullptr);
  for (const char* d : {"send", "receive", "result", "defer", "defer/work"})
    EXPECT_TRUE(fs::is_directory(gateway_ + "/" + d)) << d;
  EXPECT_EQ(ctx_->state->foreignLinkUp.load(), 1);
}

// Each row starts a program of its own. A row without a charset switch expects 23 in both charset
// columns, the value that the defaults case calls CHARSET_NONE.
TEST_F(StartupTest, SwitchesGiveTheirStoredForms) {
  const std::string ipa40(40, 'p');
  const struct {
    std::vector<std::string> switches;
    uint16_t aql, wrap, latin1, eightBit, nameForms;
  } cases[] = {
      {{"/wrap=0"}, 3, 512, 23, 23, 0},
      {{"/wrap=513"}, 3, 512, 23, 23, 0},
      {{"/wrap=72"}, 3, 72, 23, 23, 0},
      {{"/aql=PO"}, 1, 512, 23, 23, 0},
      {{"/aql=UserId"}, 0, 512, 23, 23, 0},
      {{"/aql=domain"}, 2, 512, 23, 23, 0},
      {{"/aql=x"}, 3, 512, 23, 23, 0},
      {{"/fnsl=bogus"}, 3, 512, 23, 23, 0},
      {{"/fnsl=OUT"}, 3, 512, 23, 23, 2},
      {{"/fnsl=in"}, 3, 512, 23, 23, 1},
      {{"/ISO88591Is=windows-1251"}, 3, 512, 11, 23, 0},
      {{"/DBChar822=nope"}, 3, 512, 23, 23, 0},
      {{"/DBChar822=Shift_JIS", "-ISO88591Is-iso-8859-2"}, 3, 512, 2, 22, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switches[0]);
    ASSERT_EQ(start(c.switches), 0);
    AgentRecord* a = agent();
    EXPECT_EQ(a->senderQualification, c.aql);
    EXPECT_EQ(a->wrapLength, c.wrap);
    EXPECT_EQ(a->latin1Charset, c.latin1);
    EXPECT_EQ(a->eightBitCharset, c.eightBit);
    EXPECT_EQ(a->nameForms, c.nameForms);
    // The next start() overwrites ctx_, so this program must be gone first. After the last row it
    // also clears the way for the start below the loop.
    stop();
  }
  // Forty characters of ipa are kept whole, with their NUL.
  // The SMTP daemon starts too: on loopback only, with its own host name (no lookup).
  setenv("CXENV_TCP_BIND", "127.0.0.1", 1);
  ASSERT_EQ(
      start({"/ipa=" + ipa40, "/ipp=1110", "/smtp", "/HN=gw.test", "/mime", "/fut=fwd.example", "/mudas=12"}), 0);
  EXPECT_EQ(std::string(agent()->agentAddress), ipa40);
  EXPECT_EQ(agent()->agentPort, 1110);
  EXPECT_EQ(agent()->smtpOn, 1);
  EXPECT_EQ(agent()->useMime, 1);
  EXPECT_STREQ(agent()->missingUserHost, "fwd.example");
  EXPECT_EQ(agent()->noticeKilobytes, 12);
}

TEST_F(StartupTest, DomainListsSplitAtTheirLastDot) {
  // Blanks and tabs separate the entries. "A.B.C" splits into "A.B" and "C"; "D2" has no dot and
  // takes the default office "mime", as "plain" takes "nonmime" in the other list.
  ASSERT_EQ(start({"/fdmime=\"D1.P1 D2\tA.B.C x.y.z e.f\"", "/fd822=plain a."}), 0);
  AgentRecord* a = agent();
  const char* domains[] = {"D1", "D2", "A.B", "x.y"};
  const char* offices[] = {"P1", "mime", "C", "z"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(host16(a->mimeDomains[i]), domains[i]) << i;
    EXPECT_EQ(host16(a->mimePostOffices[i]), offices[i]) << i;
  }
  EXPECT_EQ(host16(a->plainDomains[0]), "plain");
  EXPECT_EQ(host16(a->plainPostOffices[0]), "nonmime");
  // The entry "a." has nothing after its dot and is left out, so the list ends after "plain".
  EXPECT_EQ(a->plainDomains[1], nullptr);
}

TEST_F(StartupTest, TheHomeIsTheLaterSwitchMadeFull) {
  fs::create_directories(root_ + "/rel");
  fs::create_directories(root_ + "/b");
  const fs::path before = fs::current_path();
  // The relative "rel/" is resolved against the current directory, so the process moves into root_
  // first. The stored home is the full path without the closing slash.
  fs::current_path(root_);
  ASSERT_EQ(start({"/dhome=rel/"}), 0);
  EXPECT_EQ(std::string(agent()->homeDirectory), root_ + "/rel");
  EXPECT_TRUE(fs::is_directory(root_ + "/rel/defer/work"));
  stop();
  // Both switches set the home and the later one wins. The folder "a" was never created, yet the
  // start succeeds, so a home that is overridden need not exist.
  ASSERT_EQ(start({"/dhome=" + root_ + "/a", "/dcx=" + root_ + "/b"}), 0);
  EXPECT_EQ(std::string(agent()->homeDirectory), root_ + "/b");
  stop();
  // A home that does not exist is not made: the start-up ends.
  EXPECT_EQ(start({"/dhome=" + root_ + "/missing"}), CX_GENERAL_ERROR);
  // The failed start left ctx_ set, so TearDown stops this half-started program and counts its
  // blocks too.
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
  // root_ is deleted when the suite ends, so the process must not stay inside it.
  fs::current_path(before);
}

TEST_F(StartupTest, AnExistingWorkDirectoryIsTrusted) {
  const std::string home = root_ + "/trusted";
  // With defer/work already present the start-up creates none of the spool tree, which is why
  // "send" and "receive" are still missing afterwards.
  fs::create_directories(home + "/defer/work");
  ASSERT_EQ(start({"/dhome=" + home}), 0);
  EXPECT_FALSE(fs::exists(home + "/send"));
  EXPECT_FALSE(fs::exists(home + "/receive"));
}

TEST_F(StartupTest, ReconfigurationEmptiesEveryResourceAndKeepsTheOptions) {
  ASSERT_EQ(start({"/mime", "/wrap=100", "/fdmime=a.b", "/ISO88591Is=koi8-r"}), 0);
  // The second round proves that a restarted program can be stopped and started again just like
  // the first, with nothing left over from the round before.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(CxeStopServices(ctx_), 0);
    // The record itself survives the stop, and the same pointer is used again after
    // CxeStartServices.
    AgentRecord* a = agent();
    EXPECT_EQ(a->homeDirectory, nullptr);
    EXPECT_EQ(a->deferredStore, nullptr);
    EXPECT_EQ(a->inboundQueue, nullptr);
    EXPECT_EQ(a->routeTable, nullptr);
    EXPECT_EQ(a->preamble, nullptr);
    EXPECT_EQ(a->agentAddress, nullptr);
    EXPECT_EQ(a->foreignNames, nullptr);
    EXPECT_EQ(a->accessDb, nullptr);
    EXPECT_EQ(a->mimeTypeMap.entries, nullptr);
    // All the slots are checked, not just the first one that "/fdmime=a.b" filled, since a stale
    // pointer further on would be freed or read in the next round.
    for (uint32_t i = 0; i < AGENT_MIME_LIST; ++i) {
      EXPECT_EQ(a->mimeDomains[i], nullptr);
      EXPECT_EQ(a->mimePostOffices[i], nullptr);
      EXPECT_EQ(a->plainDomains[i], nullptr);
      EXPECT_EQ(a->plainPostOffices[i], nullptr);
    }
    EXPECT_EQ(a->useMime, 1);
    EXPECT_EQ(a->wrapLength, 100);
    EXPECT_EQ(a->latin1Charset, CHARSET_KOI8_R);
    // Services start from the options kept in the record, without reading the switches again: the
    // domain "a" of "a.b" comes back although the list was emptied above.
    ASSERT_EQ(CxeStartServices(ctx_), 0);
    EXPECT_NE(a->homeDirectory, nullptr);
    EXPECT_NE(a->foreignNames, nullptr);
    EXPECT_EQ(host16(a->mimeDomains[0]), "a");
  }
}

TEST_F(StartupTest, TheThresholdsGoIntoTheSetFileAndComeBack) {
  ASSERT_EQ(start({}), 0);
  AgentStats* st = agent_stats(ctx_);
  *st = AgentStats{7, 8, 9};
  ASSERT_EQ(CxeSetFileSave(ctx_), 0);
  // The path is copied out because stop() destroys the state that holds it.
  const std::string path = ctx_->state->paths.setPath;
  stop();
  // An independent reader of the stored bytes.
  const std::string cmd =
      "python3 " + std::string(TOLVANE_SOURCE_DIR) + "/tests/engine/stats_files.py read-set " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) out += line;
  ASSERT_EQ(pclose(p), 0);
  // Each threshold is an item of tag, length and value, the value stored low byte first: 7 under
  // tag 1 reads as 07000000.
  EXPECT_NE(out.find("item 0001 4 07000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("item 0002 4 08000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("item 0003 4 09000000\n"), std::string::npos) << out;
  // A new program with fresh memory, so the values below can only have come from the file.
  ASSERT_EQ(start({}), 0);
  st = agent_stats(ctx_);
  EXPECT_EQ(st->sendThreshold, 7u);
  EXPECT_EQ(st->receiveThreshold, 8u);
  EXPECT_EQ(st->deferThreshold, 9u);
}

TEST(SetFileItems, UnknownTagsAndShortRoomsChangeNothing) {
  AgentStats st{1, 2, 3};
  const unsigned char v[4] = {0x44, 0x33, 0x22, 0x11};
  // Tag 4 is unknown and is ignored. Tag 2 is known, but it is taken only with length 4, so the
  // next call leaves the 2 in place.
  StatsLoad(&st, 4, 4, v);
  StatsLoad(&st, 2, 2, v);  // a damaged length
  EXPECT_EQ(st.receiveThreshold, 2u);
  StatsLoad(&st, 2, 4, v);
  // The bytes 44 33 22 11 are read low byte first.
  EXPECT_EQ(st.receiveThreshold, 0x11223344u);
  unsigned char out[30] = {};
  // On entry room is the space in bytes, on return the bytes used. The three items take 8 bytes
  // each, 24 together, so with 23 nothing is written and room becomes 0.
  uint16_t room = 23;
  StatsSave(&st, out, &room);
  EXPECT_EQ(room, 0);
  EXPECT_EQ(out[0], 0);
  room = 30;
  StatsSave(&st, out, &room);
  EXPECT_EQ(room, 24);
  // The second item starts at byte 8 with its tag, and its value starts four bytes later with the
  // low byte 0x44.
  EXPECT_EQ(out[8], 2);
  EXPECT_EQ(out[12], 0x44);
}

// The configuration files, read into a bare program state.
class ConfigFilesTest : public ::testing::Test {
 protected:
  std::string dir;
  ProgramState program;
  // Declared after program on purpose: members are initialised in order, so the blocks that the
  // bare state holds itself are already in this count.
  long blocks = cxenv_mem_live_blocks();

  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/inet-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // Releases what the readers may have left in the record and the setting, all before the count is
  // compared. A case that frees a block itself must null the pointer, or it would be freed again
  // here.
  void TearDown() override {
    AgentRecord* a = program.agent();
    _QmmmFree(a->foreignNames);
    _QmmmFree(a->preamble);
    a->foreignNames = a->preamble = nullptr;
    _QmmmFree(program.ctx->state->config.foreignNames);
    program.ctx->state->config.foreignNames = nullptr;
    EXPECT_EQ(cxenv_mem_live_blocks(), blocks);
    fs::remove_all(dir);
  }
  // Binary mode keeps CR and LF as given. The temporary stream closes at the end of the statement,
  // so the reader finds the whole file.
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // The names lie one after another, each with its NUL, and an empty name ends the list. A null
    // block gives an empty vector.
    for (const char* p = program.agent()->foreignNames; p && *p; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
  }
  // Puts the setting in a block from _QmmmAlloc, because the names reader or TearDown releases it.
  // An earlier block is not freed, so call this only while the setting is null.
  void set_setting(const char* utf8) {
    std::vector<uint16_t> w = CxHostFromUtf8(utf8);
    auto* block = static_cast<uint16_t*>(_QmmmAlloc(w.size() * 2));
    std::memcpy(block, w.data(), w.size() * 2);
    program.ctx->state->config.foreignNames = block;
  }
};

TEST_F(ConfigFilesTest, ForeignNamesTakeTheFirstWordOfEachLine) {
  // CR, LF, CR LF and LF CR each end one line. Lines starting with "#" or ";" and empty lines are
  // skipped, leading blanks and tabs are dropped, and 128 characters is the longest name accepted.
  const struct {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"a.example\rb.example\nc.example\r\nd.example\n\re.example",
       {"a.example", "b.example", "c.example", "d.example", "e.example"}},
      {"# names\n; more\n\n\tfirst.example trailing words\n  second.example", {"first.example", "second.example"}},
      {std::string(128, 'x') + "\n", {std::string(128, 'x')}},
  };
  for (const auto& c : cases) {
    put("frgnames.cfg", c.text);
    ASSERT_EQ(agent_read_foreign_names(program.ctx, dir.c_str()), 0);
    EXPECT_EQ(names(), c.names);
    EXPECT_EQ(std::string(program.agent()->internetDomain), c.names[0]);
    // The next round stores a new list in the same pointer, so this one is freed first.
    _QmmmFree(program.agent()->foreignNames);
    program.agent()->foreignNames = nullptr;
  }
}

TEST_F(ConfigFilesTest, ForeignNamesFallBackToTheGatewaysSetting) {
  put("frgnames.cfg", "# only comments\n;\n");
  // No names in the file and no setting to fall back on is an error.
  EXPECT_EQ(agent_read_foreign_names(program.ctx, dir.c_str()), CX_GENERAL_ERROR);
  set_setting("  fallback.example\tsecond.example ");
  // Unlike a line of the file, the setting gives a name for each of its words.
  ASSERT_EQ(agent_read_foreign_names(program.ctx, dir.c_str()), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"fallback.example", "second.example"}));
  EXPECT_STREQ(program.agent()->internetDomain, "fallback.example");
  // Using the setting does not consume it.
  EXPECT_NE(program.ctx->state->config.foreignNames, nullptr);
  _QmmmFree(program.agent()->foreignNames);
  program.agent()->foreignNames = nullptr;
  // Names from the file free the engine's copy of the setting.
  put("frgnames.cfg", "file.example\n");
  ASSERT_EQ(agent_read_foreign_names(program.ctx, dir.c_str()), 0);
  EXPECT_EQ(program.ctx->state->config.foreignNames, nullptr);
  EXPECT_STREQ(program.agent()->internetDomain, "file.example");
}

TEST_F(ConfigFilesTest, TheSettingLosesItsHostCharactersAndThePreambleIsSevenBit) {
  // A character of another host set is dropped, not mapped to a look-alike.
  set_setting("caf\u00e9.example second\u00df.example \u65e5.example");
  ASSERT_EQ(agent_read_foreign_names(program.ctx, dir.c_str()), 0);
  // The third name began with a single foreign character, so only ".example" remains.
  EXPECT_EQ(names(), (std::vector<std::string>{"caf.example", "second.example", ".example"}));
  // The preamble carries no charset label: a byte outside ASCII is "*".
  put("preamble.txt",
      "Gr\xFC\xDF"
      "e\n\x1B$Bx\n");
  ASSERT_EQ(agent_read_preamble(program.ctx, dir.c_str()), 0);
  ASSERT_NE(program.agent()->preamble, nullptr);
  // The two bytes above 127 become "**", while the escape byte is below 128 and stays. Each LF
  // comes out as CR LF.
  EXPECT_EQ(std::string(program.agent()->preamble), "Gr**e\r\n\x1B$Bx\r\n");
}

TEST_F(ConfigFilesTest, AFirstNameOverTheLimitIsRefused) {
  // One character over the limit of 128. The valid second name does not rescue the file: no list
  // is stored and the domain stays empty.
  put("frgnames.cfg", std::string(129, 'y') + "\nok.example\n");
  EXPECT_EQ(agent_read_foreign_names(program.ctx, dir.c_str()), CX_GENERAL_ERROR);
  EXPECT_EQ(program.agent()->foreignNames, nullptr);
  EXPECT_STREQ(program.agent()->internetDomain, "");
}

TEST_F(ConfigFilesTest, ThePreambleTakesWholeLinesUpTo1023Bytes) {
  const std::string l1(500, 'a'), l2(500, 'b'), l3(30, 'c');
  const struct {
    std::string text;
    std::string preamble;
  } cases[] = {
      {l1 + "\n" + l2 + "\r\n" + l3 + "\n", l1 + "\r\n" + l2 + "\r\n"},
      {"one\n\ntwo", "one\r\n\r\ntwo\r\n"},
      {"one\n\rtwo\n\r", "one\r\ntwo\r\n"},
      {"", ""},
      {std::string(1021, 'd') + "\n", std::string(1021, 'd') + "\r\n"},
      {std::string(1022, 'd') + "\nlater\n", ""},
  };
  for (const auto& c : cases) {
    put("preamble.txt", c.text);
    ASSERT_EQ(agent_read_preamble(program.ctx, dir.c_str()), 0);
    ASSERT_NE(program.agent()->preamble, nullptr);
    EXPECT_EQ(std::string(program.agent()->preamble), c.preamble);
    _QmmmFree(program.agent()->preamble);
    program.agent()->preamble = nullptr;
  }
  fs::remove(dir + "/preamble.txt");
  // A missing file is told apart from an empty one: it returns an error and leaves the pointer
  // null, where the empty file gave an empty string.
  EXPECT_EQ(agent_read_preamble(program.ctx, dir.c_str()), 0x8209);
  EXPECT_EQ(program.agent()->preamble, nullptr);
}

}  // namespace
