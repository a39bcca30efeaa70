// The option code in a real process: "/help" stops the start-up after the
// help; a restart executes the program again in the same process, with the
// password neither on the old nor on the new command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cxenv1a/temp_dir.h"
#include "engine/descriptor.h"
#include "engine/result.h"
#include "engine/strings.h"
#include "tolvane_strings.h"

// Runs the options program as a child process and checks what it prints, how it exits, and what
// its command line shows from outside. Child starts it with pipes on stdin and stdout; a test
// reads the report, may look at cmdline() while the program waits for a line, then calls go() to
// let it restart or end. finish() collects the exit code and comes last, since it closes both
// pipes. The tests cover the help text, a restart that carries a password, and the cases where no
// restart may happen.
extern char** environ;

namespace {

const std::string PROG = std::string(TOLVANE_BIN_DIR) + "/engine_options_prog";

// The program running with its stdin and stdout on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;
  FILE* out = nullptr;

  bool start(std::vector<std::string> args, const std::vector<std::string>& env) {
    args.insert(args.begin(), PROG);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      // Settings left over from the calling environment must not steer the child, so both prefixes
      // are dropped before the test's own values are added. 13 and 15 are the prefix lengths.
      if (std::strncmp(*e, "OPTIONS_PROG_", 13) != 0 && std::strncmp(*e, "TOLVANE_RESTART", 15) != 0)
        env_s.emplace_back(*e);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int to[2], from[2];
    // Close-on-exec keeps the original pipe ends out of the program; the copies made by dup2 onto
    // 0 and 1 lose the flag and stay open. A child that still held the write end of its own stdin
    // would never see end of file there.
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    int rc = posix_spawn(&pid, PROG.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends. If it kept the write end of the output pipe, line()
    // would block after the child ended instead of returning "<eof>".
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = fdopen(from[0], "r");
    return rc == 0 && out;
  }
  std::string line() {
    char buf[2048];
    if (!std::fgets(buf, sizeof buf, out)) return "<eof>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The report of one run: result, gen/pid, secret and source lines.
  std::vector<std::string> report() {
    std::vector<std::string> r;
    // A program that fails to parse prints only its result line. The other entries then become
    // "<eof>", so a test can index all four without a size check.
    for (int i = 0; i < 4; ++i) r.push_back(line());
    return r;
  }
  void go() { (void)!write(in, "go\n", 3); }
  std::string cmdline() const {
    // The kernel reads this from the running process's own argument memory, so masking done in
    // place shows up here. The arguments are separated by null bytes, which become spaces so that
    // a search can span several arguments.
    std::string s = TempDir::get("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : s) c = c == '\0' ? ' ' : c;
    return s;
  }
  // Closing stdin first releases a program that is still waiting for its line; waiting first could
  // block for good. A child ended by a signal gives -1.
  int finish() {
    close(in);
    in = -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) fclose(out);
    out = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    if (in >= 0) {
      kill(pid, SIGKILL);
      finish();
    }
  }
};

std::vector<std::string> restart_files(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("tolvane-restart-", 0) == 0) found.push_back(e.path());
  }
  return found;
}

TEST(OptionsProgram, HelpPrintsTheStringsFileHelpAndStops) {
  CxeStringTable table{};
  std::string prog = PROG;
  char* argv[] = {prog.data()};
  char code[3] = "us", variant[5] = "";
  ASSERT_EQ(CxeLoadStrings(code, variant, STR_FILE_ID, STR_FILE_STAMP, "tolvane.fil", 1, argv, &table), 0);
  std::string want = "\n";
  for (uint32_t e = STR_HELP_FIRST; e <= STR_HELP_LAST; ++e) want += std::string(cxe_string(&table, e)) + "\n";
  CxeDescriptor desc{};
  ASSERT_EQ(CxeDescDefaults(&desc), 0);
  if (desc.useProcessId) want += std::string(cxe_string(&table, STR_HELP_PID)) + "\n";
  for (uint32_t e = STR_HELP_LOG_FIRST; e <= STR_HELP_MORE_LAST; ++e) {
    // One loop covers two ranges of entries, and this skips whatever lies between the log part and
    // the closing part.
    if (e > STR_HELP_LOG_LAST && e < STR_HELP_MORE_FIRST) continue;
    want += std::string(cxe_string(&table, e)) + "\n";
  }
  want += "\nresult=617C\n";  // CX_OPTION_STOP
  CxeFreeStrings(&table);

  for (const char* help : {"/help", "-h", "/HELP"}) {
    Child c;
    ASSERT_TRUE(c.start({"/st=2", help}, {}));
    std::string all;
    for (std::string l; (l = c.line()) != "<eof>";) all += l + "\n";
    EXPECT_EQ(all, want) << help;
    // The program returns 2 whenever collecting or parsing gives a nonzero result, and the help
    // stop is one of those.
    EXPECT_EQ(c.finish(), 2) << help;
  }
}

TEST(OptionsProgram, RestartExecutesAgainWithThePasswordOnNoCommandLine) {
  TempDir dir;
  Child c;
  ASSERT_TRUE(c.start({"/st=3", "/upw=Sesame42", "/uid=gw"}, {"TMPDIR=" + dir.path(), "OPTIONS_PROG_STOP=5855"}));
  auto first = c.report();
  ASSERT_EQ(first[0], "result=0000");
  // The trailing space makes the whole number count: pid 12 must not match "pid=123".
  ASSERT_EQ(first[1].rfind("gen=0 pid=" + std::to_string(c.pid) + " ", 0), 0u) << first[1];
  EXPECT_EQ(first[2], "secret=Sesame42");
  std::string before = c.cmdline();
  EXPECT_EQ(before.find("Sesame42"), std::string::npos) << before;  // scrubbed after parsing
  // One asterisk stands for each of the eight characters of the password.
  EXPECT_NE(before.find("/upw=********"), std::string::npos) << before;

  c.go();
  auto second = c.report();
  ASSERT_EQ(second[0], "result=0000");
  // The same process, a new program image without the old descriptor.
  EXPECT_EQ(second[1], "gen=1 pid=" + std::to_string(c.pid) + " inherited=0");
  EXPECT_EQ(second[2], "secret=Sesame42");
  std::string after = c.cmdline();
  EXPECT_EQ(after.find("Sesame42"), std::string::npos) << after;
  // The arguments keep their order and the masked password. The private file is added behind them
  // as one more "@" argument.
  EXPECT_NE(after.find("/st=3 /upw=******** /uid=gw @" + dir.path() + "/tolvane-restart-"), std::string::npos)
      << after;
  // The secret came through the private file, which is gone once read.
  EXPECT_NE(second[3].find("@" + dir.path() + "/tolvane-restart-"), std::string::npos) << second[3];
  EXPECT_NE(second[3].find("(/upw=********)"), std::string::npos) << second[3];
  EXPECT_TRUE(restart_files(dir.path()).empty());
  c.go();
  EXPECT_EQ(c.finish(), 0);
}

TEST(OptionsProgram, NoRestartForStopCodesThatEndTheGateway) {
  TempDir dir;
  // The first four cases vary the stop code and the fifth clears restartWanted. In the last, four
  // arguments of 64 characters and three spaces make 259, more than the 255 allowed.
  struct Case {
    const char* stop;
    const char* wanted;
    std::vector<std::string> args;
  } cases[] = {
      {"5851", "1", {"/upw=x"}},
      {"5852", "1", {"/upw=x"}},
      {"5853", "1", {}},
      {"5854", "1", {}},
      {"5855", "0", {"/upw=x"}},
      // Longer than the 255 characters a command line may hold: refused, not cut.
      {"5855",
       "1",
       {"/mv=" + std::string(60, 'm'), "/tv=" + std::string(60, 't'), "/nv=" + std::string(60, 'n'),
        "/pv=" + std::string(60, 'p')}},
  };
  for (const auto& k : cases) {
    Child c;
    ASSERT_TRUE(c.start(k.args, {"TMPDIR=" + dir.path(), std::string("OPTIONS_PROG_STOP=") + k.stop,
                                 std::string("OPTIONS_PROG_WANTED=") + k.wanted}));
    auto first = c.report();
    ASSERT_EQ(first[0], "result=0000") << k.stop;
    c.go();
    // A refused restart is logged first: before the log opens, an empty
    // line and the text on the console.
    std::string l = c.line();
    while (l.empty() || l.rfind("The gateway cannot restart itself", 0) == 0) l = c.line();
    // This text is printed only when CxeRestart returns. Had the program been executed again, the
    // next line would be its new "result=" line.
    EXPECT_EQ(l, "no restart") << k.stop << " wanted " << k.wanted;
    EXPECT_EQ(c.finish(), 0);
    EXPECT_TRUE(restart_files(dir.path()).empty()) << k.stop;
  }
}

}  // namespace
