// Entry of cxhost: global options, then one command from the table.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "cxhost.h"

namespace {

// Later commands (messages, queues, dumps) add a row here.
constexpr CxhostCommand CXHOST_COMMANDS[] = {
    {"init", "init DIR                 create a demo host under DIR", false, cxhost_init},
    {"dir", "dir                      list the directory", true, cxhost_dir},
    {"user", "user add|del|passwd ...  edit the users of the directory", true, cxhost_user},
    {"send",
     "send --from USER --to ADDR... [--cc ADDR...] --subject TEXT (--body TEXT | --body-file FILE)\n"
     "       [--attach FILE]... [--class mail|note|task|appt|phone] [--priority N]\n"
     "       [--deliver-at SECONDS]\n"
     "                           queue a host message for the gateway",
     true, cxhost_send},
    {"queue", "queue                    list both queues and the held files", true, cxhost_queue},
    {"charmaps", "charmaps DIR             write the default character maps into DIR (a gateway's cxchars)", false,
     cxhost_charmaps},
    {"dump", "dump FILE                print a transport message file", false, cxhost_dump},
    {"drain",
     "drain [--keep]           take the host's input queue into DIR/drain/USER (--keep: a copy of each\n"
     "                           transport file too, DIR/drain/USER/NAME beside NAME.txt)",
     true, cxhost_drain},
    {"report",
     "report MSGFILE (--user DOMAIN/PO/USER | --dest DOMAIN/PO) --bits HEX [--text TEXT]\n"
     "                           queue the host's status report on a delivered message (a drain --keep\n"
     "                           copy) for its origin, the gateway; prints the file it wrote",
     true, cxhost_report},
    {"store", "store add-user|put|list|show|deliver ...  the host's mailboxes (store with no arguments: usage)",
     true, cxhost_store},
    {"serve", "serve                    the host delivery daemon: files qmcsin into the users' in-boxes", true,
     cxhost_serve},
    {"access",
     "access init|list|put KIND FIELD=VALUE...|del KIND FIELD=VALUE...|check WHAT ...\n"
     "                           the gateway's access-control database (KIND: class, member, membership,\n"
     "                           settings, polink, login; put login reads the password from standard input)",
     true, cxhost_access},
    {"admin", "admin [--from USER] TASK [ARG...] [+ TASK ...]...  administration tasks (default from postmaster)",
     true, cxhost_admin},
};

// Prints the help built from the command table and returns the usage exit code, so a caller can
// write return usage(stderr). The --help path in run ignores that code and returns CXHOST_OK,
// because help that was asked for is no error.
int usage(FILE* to) {
  std::fprintf(to,
               "usage: cxhost [-d DIR] COMMAND ...\n"
               "  -d DIR   the host: the folder that `cxhost init DIR` made, holding the directory\n"
               "           file cxdir.txt (make run's demo host is demo/: cxhost -d demo ...)\n");
  // A usage text of several lines brings its own indentation for the later lines; the two blanks
  // here go before its first line.
  for (const auto& c : CXHOST_COMMANDS) std::fprintf(to, "  %s\n", c.usage);
  std::fprintf(to,
               "administration tasks (admin TASK): 4111, 4112, 4114 directory tasks (4111 and 4112 take one\n"
               "  text, 4114 two); 6020 status request (the gateway answers with its statistics);\n"
               "  6026 reset the statistics; 6102, 6103 re-read the configuration\n");
  return CXHOST_USAGE;
}

// Reads the global options, finds the command in the table and hands it the rest of the arguments.
// The command's return value becomes the exit code of the process.
int run(int argc, char** argv) {
  CxhostCtx ctx;
  int i = 1;
  // Options end at the first argument without a leading dash, and that argument is the command. A
  // later -h is therefore left to the command itself. A -d as the last argument has no folder to
  // take and ends in the usage; of two -d options the second one counts.
  while (i < argc && argv[i][0] == '-') {
    if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
      ctx.host_dir = argv[i + 1];
      i += 2;
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return CXHOST_OK;
    } else {
      return usage(stderr);
    }
  }
  if (i >= argc) return usage(stderr);
  for (const auto& c : CXHOST_COMMANDS) {
    if (std::strcmp(c.name, argv[i]) != 0) continue;
    // The missing option is reported apart from a folder that holds no host, since the check after
    // it would otherwise complain about an empty path.
    if (c.needs_host && ctx.host_dir.empty()) return cxhost_fail(std::string(c.name) + " needs -d DIR");
    // Every command of a host refuses a folder that is none, before it reads or writes anything.
    if (c.needs_host && !cxhost_is_host(ctx.host_dir))
      return cxhost_fail("no host at " + ctx.host_dir + " (no directory file " + ctx.host_dir +
                         "/cxdir.txt; cxhost init DIR makes a host)");
    // The command gets what follows its name: for "cxhost -d demo user del anna" argc is 6 and i
    // is 3, so the span starts at argv[4] and holds 2 arguments. With nothing after the name the
    // span is empty, and the command has to cope with that.
    return c.run(ctx, CxhostArgs(argv + i + 1, static_cast<size_t>(argc - i - 1)));
  }
  std::fprintf(stderr, "cxhost: unknown command \"%s\"\n", argv[i]);
  return usage(stderr);
}

}  // namespace

// Returns the failing exit code, so that a command can report and leave in one statement. It
// stands outside the unnamed namespace because the command files call it too.
int cxhost_fail(const std::string& what) {
  std::fprintf(stderr, "cxhost: %s\n", what.c_str());
  return CXHOST_FAILED;
}

// A tool that aborts leaves the operator nothing to go on: every exception
// becomes an error line and a failing exit.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // what() is copied into the message while e is still alive; the handler after this one takes
    // exceptions of types not derived from std::exception.
    return cxhost_fail(std::string("internal error: ") + e.what());
  } catch (...) {
    return cxhost_fail("internal error");
  }
}
