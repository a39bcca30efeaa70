// Collecting options: the scanner's states, start-up files (nesting, line
// limit, comments), switch tables and the engine's own option checks.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "engine/main.h"
#include "engine/result.h"
#include "options_env.h"

namespace {

using Options = OptionsEnv;

// The depth decides how a text is read: at 0 it is a command line, where "#" is ordinary text, and
// at 1 it comes from a file, where a line starting with a comment mark is dropped. Runs of blanks,
// tabs and line ends become one space. In "/g\x1A#h\n/i" the \x1A acts as a line end: "#h" then
// starts a line and is dropped, while reading goes on to "/i".
TEST_F(Options, ScannerStates) {
  struct Case {
    uint16_t depth;
    const char* in;
    const char* text;
  } cases[] = {
      {0, "/a  /b\t/c", "/a /b /c"},
      {0, "  ", "<none>"},
      {0, "#x /a", "#x /a"},                   // comments only inside files
      {0, "\"two  words\"", "\"two words\""},  // quotes mean nothing here
      {1, "#x /a\n/b", "/b"},
      {1, "*c\r\n;d\n /e # f", "/e # f"},  // a mark mid-line is a token
      {1, "/g\x1A#h\n/i", "/g /i"},
      {1, "\n\n\n/j", "/j"},
      {1, " #k", "#k"},  // only the line's first character
  };
  for (const auto& c : cases) {
    // Scanning adds to the texts already there, so each case has to start from null pointers.
    _QmmmFree(ctx.state->options.optionText);
    _QmmmFree(ctx.state->options.optionSource);
    ctx.state->options.optionText = ctx.state->options.optionSource = nullptr;
    CxeOptionCollector col{"", "", "", c.depth, 0, false};
    ctx.state->options.optionCollector = &col;
    EXPECT_EQ(CxeScanOptionText(&ctx, c.in), 0) << c.in;
    // The collector lives on this loop's stack, so the state must not keep a pointer to it past
    // the iteration.
    ctx.state->options.optionCollector = nullptr;
    EXPECT_EQ(text(), c.text) << c.in;
  }
}

// A file's options take the place of its "@" argument, so /rt=3 from the inner file lands between
// /st=2 and /mono. The source text also keeps each file's name, with its contents in brackets
// behind it.
TEST_F(Options, CollectsArgumentsAndFiles) {
  TempDir::put(dir / "one.opt", "# comment\n/ll=verbose  /st=2\n@two.opt\n");
  TempDir::put(dir / "two.opt", "/rt=3\n");
  std::string one = "@" + (dir / "one.opt");
  ASSERT_EQ(collect({"/col=4", one, "/mono"}), 0);
  EXPECT_EQ(text(), "/col=4 /ll=verbose /st=2 /rt=3 /mono");
  // two.opt is found beside the program, since its name has no directory.
  EXPECT_EQ(source(), "/col=4 @" + (dir / "one.opt") + "(/ll=verbose /st=2 @two.opt(/rt=3)) /mono");
  EXPECT_TRUE(logged().empty());
}

TEST_F(Options, NestingFiveDeepIsAcceptedTheSixthRefused) {
  // Each file holds its own switch and a line that names the next file, so the starting file sets
  // the depth: f2 leads through five files, f1 through six.
  for (int i = 1; i <= 6; ++i) {
    std::string next = i < 6 ? "@f" + std::to_string(i + 1) + "\n" : "";
    TempDir::put(dir / ("f" + std::to_string(i)), "/l" + std::to_string(i) + "\n" + next);
  }
  TempDir::put(dir / "f6", "/l6\n");
  ASSERT_EQ(collect({"@" + (dir / "f2")}), 0);  // f2..f6: five deep
  EXPECT_EQ(text(), "/l2 /l3 /l4 /l5 /l6");
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(collect({"@" + (dir / "f1")}), CXE_FILE_ERROR);
  EXPECT_EQ(logged(), std::vector<int>{STR_STARTUP_NESTED_TOO_DEEP});  // once, however deep
  // A file that names itself has no special check here: the depth limit is what ends the
  // recursion, with the same single log entry.
  TempDir::put(dir / "self", "@" + (dir / "self") + "\n");
  EXPECT_EQ(collect({"@" + (dir / "self")}), CXE_FILE_ERROR);
  EXPECT_EQ(logged(), std::vector<int>{STR_STARTUP_NESTED_TOO_DEEP});
}

TEST_F(Options, LineOf256IsAcceptedAnd257Refused) {
  // The slash and 255 letters make exactly 256 characters. The line end does not count towards the
  // limit, as the CRLF file shows, and a last line without a line end is still taken.
  std::string v256 = "/" + std::string(255, 'a');
  TempDir::put(dir / "ok", "/x\n" + v256 + "\n/y");
  ASSERT_EQ(collect({"@" + (dir / "ok")}), 0);
  EXPECT_EQ(text(), "/x " + v256 + " /y");
  TempDir::put(dir / "crlf", v256 + "\r\n" + v256 + "\r\n");
  ASSERT_EQ(collect({"@" + (dir / "crlf")}), 0);
  EXPECT_EQ(text(), v256 + " " + v256);
  // One more letter makes 257, and the whole collection fails, although the line before it was
  // fine.
  TempDir::put(dir / "long", "/x\n" + v256 + "b\n");
  EXPECT_EQ(collect({"@" + (dir / "long")}), CXE_FILE_ERROR);
  EXPECT_EQ(logged(), std::vector<int>{STR_STARTUP_LINE_TOO_LONG});
  // Pieces break only at line ends: many short lines over several pieces.
  std::string many;
  std::string want;
  // The lines add up to 1090 bytes (10 of 4, 90 of 5 and 100 of 6), well past 256. A break in the
  // middle of a line would show up as a split switch in the result.
  for (int i = 0; i < 200; ++i) {
    many += "/s" + std::to_string(i) + "\n";
    want += (i ? " /s" : "/s") + std::to_string(i);
  }
  TempDir::put(dir / "many", many);
  ASSERT_EQ(collect({"@" + (dir / "many")}), 0);
  EXPECT_EQ(text(), want);
}

TEST_F(Options, MissingFiles) {
  EXPECT_EQ(collect({"/a", "@" + (dir / "absent")}), CXE_NOT_FOUND);
  EXPECT_EQ(logged(), std::vector<int>{STR_STARTUP_FILE_FAILED});
  EXPECT_EQ(collect({"@sub/absent"}), CXE_NOT_FOUND);
  EXPECT_EQ(logged(), std::vector<int>{STR_STARTUP_FILE_FAILED});
  // The default start-up file is optional, and read only without "@" arguments.
  ASSERT_EQ(collect({"/a"}), 0);
  EXPECT_EQ(text(), "/a");
  // The default file's text goes in front of the arguments. As a later switch wins, the command
  // line can override the file.
  TempDir::put(dir / "tolvane.opt", "/fromdefault\n");
  ASSERT_EQ(collect({"/a"}), 0);
  EXPECT_EQ(text(), "/fromdefault /a");
  TempDir::put(dir / "x.opt", "/x\n");
  // tolvane.opt still exists at this point, so its missing text shows that an "@" argument keeps
  // it from being read.
  ASSERT_EQ(collect({"@x.opt"}), 0);
  EXPECT_EQ(text(), "/x");
}

// The password is given three times, in the order hunter2, abc, "in file", to show which one the
// parser takes and that none stays readable. The argument vector and the source text are checked
// before parsing, as collecting already masks them.
TEST_F(Options, SecretsAreMaskedInArgvAndTexts) {
  TempDir::put(dir / "s.opt", "/password=\"in file\"\n");
  TempDir::put(dir / "t.opt", "/upw=abc\n");
  ASSERT_EQ(collect({"/upw=hunter2", "/uid=bob", "@" + (dir / "t.opt"), "@" + (dir / "s.opt")}), 0);
  // The file marks stay as they are; only the values are masked.
  EXPECT_NE(source().find("@" + (dir / "t.opt") + "(/upw=***) @"), std::string::npos) << source();
  EXPECT_STREQ(argv[1], "/upw=*******");
  EXPECT_STREQ(argv[2], "/uid=bob");
  ASSERT_EQ(CxeParseOptions(&ctx), 0);
  EXPECT_STREQ(ctx.state->options.netPassword, "in file");  // the later one wins
  EXPECT_STREQ(ctx.state->options.netUser, "bob");
  // The option text is looked at only after parsing, because the parser needs the real value from
  // it.
  EXPECT_EQ(text().find("hunter2"), std::string::npos);
  EXPECT_EQ(text().find("in file"), std::string::npos);
  EXPECT_EQ(source().find("in file"), std::string::npos);
  EXPECT_NE(text().find("/upw=*******"), std::string::npos);
  // The quotes stay and only the seven characters between them are replaced, so the text keeps its
  // length.
  EXPECT_NE(source().find("(/password=\"*******\")"), std::string::npos) << source();
}

// The parser starts a switch at any "/" or "-" that is not inside a value,
// so a secret glued to another switch or word is a secret all the same.
TEST_F(Options, SecretsGluedToOtherTextAreMaskedWhereTheParserReadsThem) {
  struct Case {
    const char* arg;
    const char* password;  // what the parser takes
    const char* shown;     // argv after collecting
  } cases[] = {
      {"/hub/upw=hunter2", "hunter2", "/hub/upw=*******"},
      {"x-password=abc", "abc", "x-password=***"},
      {"/home/upw=abc", "abc", "/home/upw=***"},
      // Inside a value the text is the value, for the parser and the mask.
      {"/home=/srv/a-upw=b", "", "/home=/srv/a-upw=b"},
      {"/uid=\"a /upw=b\"", "", "/uid=\"a /upw=b\""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(collect({c.arg}), 0) << c.arg;
    EXPECT_STREQ(argv[1], c.shown) << c.arg;
    // The parser writes the password only when it finds one. Without this reset, the "abc" of the
    // case before would still be there for the cases that expect none.
    ctx.state->options.netPassword[0] = '\0';
    (void)CxeParseOptions(&ctx);
    EXPECT_STREQ(ctx.state->options.netPassword, c.password) << c.arg;
  }
}

TEST(Switches, ParseTable) {
  uint16_t flag = 0, number = 7;
  char text[6] = "", secret[9] = "";
  // The third field gives the kind of target. A plain number is the longest text to store, without
  // its closing null, which is why text has 6 bytes for a limit of 5. CXE_SWITCH_SECRET is
  // combined with such a length and asks for masking. The entry with the empty name ends the
  // table.
  const CxeSwitch table[] = {{"help", &flag, CXE_SWITCH_FLAG},
                             {"n", &number, CXE_SWITCH_NUMBER},
                             {"txt", text, 5},
                             {"pw", secret, CXE_SWITCH_SECRET | 8},
                             {"", nullptr, 0}};
  // The count covers the switches that were recognised, not the values that were accepted:
  // "/n=40000 /n=x /n=-1" counts 3 and leaves number at 7. Blanks after "=" are skipped, so "/txt=
  // \"a b\"" stores "a b". An unknown switch is passed over together with its quoted value, so the
  // /n=5 inside /other does nothing.
  struct Case {
    const char* in;
    int count;
    uint16_t flag, number;
    const char* text;
    const char* secret;
    const char* after;  // the option text afterwards
  } cases[] = {
      {"/HELP", 1, 1, 7, "", "", "/HELP"},
      {"/hel=x /helpme", 0, 0, 7, "", "", "/hel=x /helpme"},  // prefixes and longer names skipped
      {"-n=42", 1, 0, 42, "", "", "-n=42"},
      {"/n-12 /n=13", 2, 0, 13, "", "", "/n-12 /n=13"},                 // the later one wins
      {"/n=40000 /n=x /n=-1", 3, 0, 7, "", "", "/n=40000 /n=x /n=-1"},  // not 0-32767
      {"/n", 1, 0, 7, "", "", "/n"},                                    // counted without a value
      {"/txt=abcdefgh", 1, 0, 7, "abcde", "", "/txt=abcdefgh"},
      {"/txt= \"a b\" /n=1", 2, 0, 1, "a b", "", "/txt= \"a b\" /n=1"},
      {"/pw=s3cret /txt=x", 2, 0, 7, "x", "s3cret", "/pw=****** /txt=x"},
      {"/pw=\"a b\"", 1, 0, 7, "", "a b", "/pw=\"***\""},
      {"/other=\"x /n=5\" /n=6", 1, 0, 6, "", "", "/other=\"x /n=5\" /n=6"},  // skipped with its quoted value
      {"/ /- /=", 0, 0, 7, "", "", "/ /- /="},
  };
  for (const auto& c : cases) {
    flag = 0;
    number = 7;
    text[0] = secret[0] = '\0';
    // The parser masks secrets in the text it is given, so it needs a writable copy instead of the
    // literal.
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_EQ(CxeParseSwitches(table, buf), c.count) << c.in;
    EXPECT_EQ(flag, c.flag) << c.in;
    EXPECT_EQ(number, c.number) << c.in;
    EXPECT_STREQ(text, c.text) << c.in;
    EXPECT_STREQ(secret, c.secret) << c.in;
    EXPECT_STREQ(buf, c.after) << c.in;
  }
}

// The last argument of CxeParseSwitches decides which bytes open a two-byte character.
// "abc\x95\x5C" has five bytes and the limit is four: with type 26 the cut would fall inside a
// character, so only "abc" is stored, while type 14 treats each byte alone and keeps "abc\x95".
// With type 7, "a" and two pairs come to five bytes, so the second pair is left out whole.
TEST(Switches, ACutValueNeverSplitsATwoByteCharacter) {
  char dest[5];
  const CxeSwitch table[] = {{"v", dest, 4}, {"", nullptr, 0}};
  struct Case {
    const char* in;
    int32_t type;
    const char* want;
  } cases[] = {
      {"/v=a\x95\x5C"
       "b\x95\x5C",
       26,
       "a\x95\x5C"
       "b"},  // fits exactly
      {"/v=ab\x95\x5C"
       "c",
       26, "ab\x95\x5C"},
      {"/v=abc\x95\x5C", 26, "abc"},      // the lead byte stays out
      {"/v=abc\x95\x5C", 14, "abc\x95"},  // single-byte language: bytes
      {"/v=\xB0\xA1\xB1\xA1\xB2\xA1", 27, "\xB0\xA1\xB1\xA1"},
      {"/v=\"a\xA4\x40\xA4\x40\"", 7, "a\xA4\x40"},
  };
  for (const auto& c : cases) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s", c.in);
    dest[0] = '\0';
    EXPECT_EQ(CxeParseSwitches(table, buf, c.type), 1) << c.in;
    EXPECT_STREQ(dest, c.want) << c.in << " type " << c.type;
  }
}

TEST_F(Options, EngineOptionsValidAndInvalid) {
  // Without this the parser ignores /pid, and the cases with a bad process id would return 0.
  ctx.state->desc.useProcessId = 1;
  // Several bad values would be valid if they were cut to fit: 327670 cut to five digits is the
  // allowed 32767, and "diagnostics" without its last letter is a level word. They must be
  // refused, not shortened. For /ls, 0 and 256 pass while 100 and 255 do not.
  struct Case {
    const char* options;
    QmRc rc;
    int entry;         // 0: none logged
    uint16_t ari = 0;  // the program offers "ari"
  } cases[] = {
      {"/col=5", 0, 0},
      {"/col=12", CX_BAD_COLOR, STR_BAD_COLOR},
      {"/color=8", CX_BAD_COLOR, STR_BAD_COLOR},
      {"/col=", CX_BAD_COLOR, STR_BAD_COLOR},
      {"/ll=Verbose", 0, 0},
      {"/loglevel=loud", CX_BAD_LOGLEVEL, STR_BAD_LOGLEVEL},
      {"/lt=350", 0, 0},
      {"/logdays=351", CX_BAD_LOGDAYS, STR_BAD_LOGDAYS},
      {"/lt=0", CX_BAD_LOGDAYS, STR_BAD_LOGDAYS},
      {"/lt=1x", CX_BAD_LOGDAYS, STR_BAD_LOGDAYS},
      {"/ls=0", 0, 0},
      {"/ls=256", 0, 0},
      {"/logmax=100", CX_BAD_LOGMAX, STR_BAD_LOGMAX},
      {"/ls=255", CX_BAD_LOGMAX, STR_BAD_LOGMAX},
      {"/home=/srv/gw", 0, 0},
      {"/home=", CX_NO_HOME, STR_NO_HOME},
      {"/cx=/srv/gw//", CX_BAD_HOME, STR_BAD_HOME},
      {"/ph=/", CX_BAD_HOME, STR_BAD_HOME},
      {"/pid=7", 0, 0},
      {"/pid=1000", CX_BAD_PID, STR_BAD_PID},
      {"/pid=a1", CX_BAD_PID, STR_BAD_PID},
      {"/st=32767", 0, 0},
      {"/st=0", CX_OPTION_STOP, STR_BAD_WORKER_COUNT},
      {"/rt=32768", CX_OPTION_STOP, STR_BAD_WORKER_COUNT},
      {"/rt=-1", CX_OPTION_STOP, STR_BAD_WORKER_COUNT},
      {"/bmf=Both", 0, 0},
      {"/badmsg=some", CX_OPTION_STOP, STR_BAD_BADMSG},
      {"/ari=never", 0, 0},  // skipped: this program does not offer it
      {"/mv=Mail /hub /group /sc /nasoq /mono", 0, 0},
      {"/ll=diagnostic /ll=NORMAL /loglevel=minimal", 0, 0},
      {"/loglevel=diagnostic", 0, 0},
      {"/ll=Diagnostic", 0, 0},
      {"/ll=diagnostics", CX_BAD_LOGLEVEL, STR_BAD_LOGLEVEL},
      {"/ll=diagnosticdiagnosticdiagnosticdiagnostic", CX_BAD_LOGLEVEL, STR_BAD_LOGLEVEL},
      {"/rt=100000", CX_OPTION_STOP, STR_BAD_WORKER_COUNT},
      {"/st=327670", CX_OPTION_STOP, STR_BAD_WORKER_COUNT},
      {"/ari=Always", 0, 0, 1},
      {"/ari=", 0, 0, 1},
      {"/ari=default", 0, 0, 1},
      {"/ari=sometimes", CX_OPTION_STOP, STR_BAD_ARI, 1},
  };
  for (const auto& c : cases) {
    ctx.state->desc.offerAri = c.ari;
    _QmmmFree(ctx.state->options.optionText);
    ctx.state->options.optionText = nullptr;
    // The text is set directly, without CxeCollectOptions, so the parser alone is tested. The old
    // text was freed first because this call appends.
    ASSERT_EQ(CxeAppendOption(&ctx.state->options.optionText, "", c.options, std::strlen(c.options)), 0);
    (void)logged();
    EXPECT_EQ(CxeParseOptions(&ctx), c.rc) << c.options;
    // An entry of 0 means an empty list, so a valid option must also leave the log untouched.
    std::vector<int> want;
    if (c.entry) want.push_back(c.entry);
    EXPECT_EQ(logged(), want) << c.options;
  }
}

// The words are taken from the loaded strings file and not written out here, so the test follows
// whatever words that file holds. The levels are not consecutive: 0, 1, 2 and 4.
TEST_F(Options, EveryLevelWordOfTheStringsFileSetsItsLevel) {
  const struct {
    uint32_t entry;
    uint16_t level;
  } words[] = {{STR_LEVEL_WORD_0, 0}, {STR_LEVEL_WORD_1, 1}, {STR_LEVEL_WORD_2, 2}, {STR_LEVEL_WORD_4, 4}};
  for (const auto& w : words) {
    for (const char* name : {"/ll=", "/loglevel="}) {
      const std::string option = name + std::string(cxe_string(ctx.state->strings, w.entry));
      _QmmmFree(ctx.state->options.optionText);
      ctx.state->options.optionText = nullptr;
      ASSERT_EQ(CxeAppendOption(&ctx.state->options.optionText, "", option.c_str(), option.size()), 0);
      // 9 is none of the expected levels, so a level the parser failed to set would show. One
      // option has to set both the file and the screen level.
      ctx.state->log.fileLogLevel = ctx.state->log.screenLogLevel = 9;
      EXPECT_EQ(CxeParseOptions(&ctx), 0) << option;
      EXPECT_EQ(ctx.state->log.fileLogLevel, w.level) << option;
      EXPECT_EQ(ctx.state->log.screenLogLevel, w.level) << option;
    }
  }
}

TEST_F(Options, EngineOptionValuesLand) {
  ctx.state->desc.useProcessId = 1;
  ctx.state->desc.offerAri = 1;
  const char* all =
      "/col=3 /ll=MINIMAL /lt=30 /ls=0 /home=/srv/gw/ /log=/srv/log /work=/srv/w /pid=7 "
      "/corr=/srv/c "
      "/nasoq /sc /mv=\"Mail view\" /tv=Tasks /hub /group /ari=default /rt=2 /st=9 /bmf=send "
      "/uid=u /upw=p";
  ASSERT_EQ(CxeAppendOption(&ctx.state->options.optionText, "", all, std::strlen(all)), 0);
  // The record must be attached before parsing, as the parser writes the secret options into it.
  CxeRestartRecord record{};
  ctx.state->desc.restartRecord = &record;
  ASSERT_EQ(CxeParseOptions(&ctx), 0);
  CxeState& s = *ctx.state;
  EXPECT_EQ(s.console.colourScheme, 3u);
  EXPECT_EQ(s.log.fileLogLevel, 4);
  EXPECT_EQ(s.log.screenLogLevel, 4);
  EXPECT_EQ(s.log.logDays, 30);
  // "/ls=0" is stored as -1, not as 0.
  EXPECT_EQ(s.log.logMax, -1);
  EXPECT_STREQ(s.paths.homeDir, "/srv/gw");  // one trailing "/" dropped
  EXPECT_STREQ(s.paths.homeName, "gw");
  EXPECT_STREQ(s.paths.logDir, "/srv/log");
  // The process id is filled up to three digits, so 7 becomes "007".
  EXPECT_STREQ(s.options.processId, "007");
  EXPECT_EQ(s.options.noAcctOnQuit, 1u);
  EXPECT_EQ(s.options.singlePass, 1u);
  EXPECT_STREQ(s.options.mailView, "Mail view");
  EXPECT_STREQ(s.options.taskView, "Tasks");
  // No switch in the text names this view, so its pointer stays null.
  EXPECT_EQ(s.options.apptView, nullptr);
  EXPECT_EQ(s.options.hubMode, 1u);
  EXPECT_EQ(s.options.ariEnabled, 1u);
  EXPECT_EQ(s.options.ariAlways, 0u);  // default in hub mode
  EXPECT_EQ(s.threads.maxInWorkers, 2);
  EXPECT_EQ(s.threads.maxOutWorkers, 9);
  EXPECT_EQ(s.options.badMsgSend, 1u);
  EXPECT_EQ(s.options.badMsgMove, 0u);
  EXPECT_STREQ(s.options.netPassword, "p");
  // The record keeps the password in clear while the option text is masked, so that a restart can
  // still hand it on.
  EXPECT_STREQ(record.secretOptions, "/upw=p");
  EXPECT_NE(text().find("/upw=*"), std::string::npos);
}

// Relative names are stored as full paths, so "logs" becomes the current directory plus "/logs".
// The trailing slash of "gw/" is dropped here too, and homeName is the last part of the path.
TEST_F(Options, RelativeDirectoriesAreExpandedAgainstTheCurrentDirectory) {
  char cwd[CXE_PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const char* o = "/home=gw/ /log=logs";
  ASSERT_EQ(CxeAppendOption(&ctx.state->options.optionText, "", o, std::strlen(o)), 0);
  ASSERT_EQ(CxeParseOptions(&ctx), 0);
  EXPECT_EQ(std::string(ctx.state->paths.homeDir), std::string(cwd) + "/gw");
  EXPECT_STREQ(ctx.state->paths.homeName, "gw");
  EXPECT_EQ(std::string(ctx.state->paths.logDir), std::string(cwd) + "/logs");
}

// The value has five digits and would be refused if process ids were in use. Here it must neither
// fail nor change the id.
TEST_F(Options, PidWithoutUseProcessIdHasNoEffect) {
  ctx.state->desc.useProcessId = 0;
  const char* o = "/pid=12345";
  ASSERT_EQ(CxeAppendOption(&ctx.state->options.optionText, "", o, std::strlen(o)), 0);
  // The 4 bytes include the closing null.
  std::memcpy(ctx.state->options.processId, "000", 4);
  EXPECT_EQ(CxeParseOptions(&ctx), 0);
  EXPECT_STREQ(ctx.state->options.processId, "000");
}

TEST_F(Options, HelpPrintsTheStringsTextsAndStops) {
  ctx.state->desc.useProcessId = 0;
  const char* o = "-help";
  ASSERT_EQ(CxeAppendOption(&ctx.state->options.optionText, "", o, std::strlen(o)), 0);
  std::string out = dir / "help.txt";
  // The help goes to stdout, and redirecting that would affect the whole test process, so a child
  // does the parsing.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* f = std::freopen(out.c_str(), "w", stdout);
    // If the redirection fails, rc is 0 and the child exits with 1, which the parent sees as a
    // failure.
    QmRc rc = f ? CxeParseOptions(&ctx) : 0;
    // _exit does not write out buffered output, so the help would be lost without this flush.
    // _exit itself keeps the child from running the test program's exit handlers.
    std::fflush(stdout);
    _exit(rc == CX_OPTION_STOP ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string help = TempDir::get(out);
  EXPECT_EQ(help.rfind("\n" + std::string(cxe_string(&table, STR_HELP_FIRST)) + "\n", 0), 0u) << help;
  EXPECT_NE(help.find(cxe_string(&table, STR_HELP_MORE_LAST)), std::string::npos);
  EXPECT_EQ(help.find(cxe_string(&table, STR_HELP_PID)), std::string::npos);  // no process ids here
  EXPECT_EQ(help.substr(help.size() - 2), "\n\n");
}

// An empty view name gives no block at all. A longer one is cut to 64 characters, and the block
// holds 65 bytes with the closing null.
TEST(OptionsMemory, ViewNamesAndCopies) {
  char* view = nullptr;
  EXPECT_EQ(CxeSetViewName("", &view), 0);
  EXPECT_EQ(view, nullptr);
  std::string long_name(80, 'v');
  ASSERT_EQ(CxeSetViewName(long_name.c_str(), &view), 0);
  EXPECT_EQ(std::string(view), std::string(64, 'v'));
  EXPECT_EQ(_QmmmSize(view), 65u);
  _QmmmFree(view);

  // 70000 does not fit in 16 bits: a length cut to its low half would leave only 4464 bytes.
  std::vector<unsigned char> big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  void* copy = nullptr;
  QmHandle h = nullptr;
  ASSERT_EQ(CxeMemCopyAlloc(&copy, &h, big.data(), static_cast<uint32_t>(big.size())), 0);
  EXPECT_EQ(_QmmmSize(h), big.size());  // the whole length, not its low 16 bits
  EXPECT_EQ(std::memcmp(copy, big.data(), big.size()), 0);
  QmHandle dup = nullptr;
  ASSERT_EQ(CxeMemDup(nullptr, &dup, h), 0);
  EXPECT_EQ(_QmmmSize(dup), big.size());
  _QmmmFree(dup);
  _QmmmFree(h);
  // dup still holds the address freed above, so the check that follows shows that CxeMemDup writes
  // a null handle when the source is null, and does not just leave the target alone.
  EXPECT_EQ(CxeMemDup(nullptr, &dup, nullptr), 0);
  EXPECT_EQ(dup, nullptr);
}

}  // namespace
