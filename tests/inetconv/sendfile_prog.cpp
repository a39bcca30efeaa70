// Writes send files into HOME/send for the process tests.
//
// Usage: inetconv_sendfile_prog HOME one HOST FROM TEXTFILE RCPT...
//          one complete file; prints "FILE NAME IDENTITY"
//        inetconv_sendfile_prog HOME loop
//          complete files of varying sizes until killed
//        inetconv_sendfile_prog HOME threads T N
//          T threads complete N files each under a manual clock that stands
//          still; prints "IDENTITY NAME" per file
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmmem.h"
#include "inetconv/agent.h"
#include "inetconv/program_fixture.h"
#include "inetconv/sendfile.h"
#include "inetconv/textstream.h"

namespace {

// Drives the send file writer from a separate process, as one file, an endless run or several
// threads at once. Each mode ends in write_one, which creates the stream, writes host, envelope,
// text and end in that order, and closes the file as complete, or as discarded if the stream holds
// an error. Main first puts the given home on the agent record, which the contexts reach through
// the program's state. Exit codes are 0 for success, 1 for a failed single file, 2 for bad
// arguments and 3 when the program state is not ready.
QmRc write_one(CxeCtx* ctx, const char* host, const char* from, const std::string& text,
               const std::vector<std::string>& rcpts, SendFileHandle* h) {
  OutputStream s;
  if (QmRc rc = CreateSendFile(ctx, h, &s)) return rc;
  SendFileWriteHost(&s, host);
  SendFileWriteHelo(&s, "demo.example");
  SendFileWriteMail(&s, from);
  for (const std::string& r : rcpts) SendFileWriteRcpt(&s, r.c_str());
  SendFileWriteData(&s);
  SendFileWriteText(&s, text.data(), static_cast<uint32_t>(text.size()));
  SendFileWriteEnd(&s);
  return CloseSendFile(ctx, h, &s, nullptr, nullptr, s.error ? SEND_FILE_DISCARD : SEND_FILE_COMPLETE);
}

// Gives 0 to 399 lines, spread unevenly but the same for the same n: 0 gives none, 1 gives 319
// (7919 modulo 400) and 2 gives 238. Each line starts with a dot, which the writer has to double.
std::string body_of(unsigned n) {
  std::string t = "Subject: loop " + std::to_string(n) + "\r\n\r\n";
  for (unsigned i = 0; i < (n * 7919u) % 400; ++i) t += ".line " + std::to_string(i) + " of the loop text\r\n";
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  ProgramState program;
  if (!program.ready) return 3;
  AgentRecord* a = program.agent();
  // The record needs a buffer from the program's own allocator, since it is released with
  // _QmmmFree at the end. A longer argument is cut to fit the room.
  a->homeDirectory = static_cast<char*>(_QmmmAllocLocked(AGENT_HOME_ROOM));
  std::snprintf(a->homeDirectory, AGENT_HOME_ROOM, "%s", argv[1]);
  const std::string mode = argv[2];
  int status = 0;
  if (mode == "one" && argc >= 7) {
    std::ifstream in(argv[5], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    SendFileHandle h;
    const QmRc rc = write_one(program.ctx, argv[3], argv[4], text.str(), {argv + 6, argv + argc}, &h);
    // Twelve characters such as "s2345678.001" and the terminator.
    char identity[13];
    SendFileFinalName(&h, identity);
    if (rc)
      std::printf("ERROR %04x\n", rc);
    else
      std::printf("FILE %s %s\n", h.name, identity);
    status = rc ? 1 : 0;
  } else if (mode == "loop") {
    for (unsigned n = 0;; ++n) {
      SendFileHandle h;
      (void)write_one(program.ctx, "mx.example", "a@demo.example", body_of(n), {"b@mx.example"}, &h);
    }
  } else if (mode == "threads" && argc == 5) {
    const int threads = std::atoi(argv[3]);
    const int each = std::atoi(argv[4]);
    // With the clock standing still, the threads' names can differ only through the counter they
    // share.
    CxClockSetManual(0x12345678);
    std::mutex out_lock;
    std::vector<std::string> lines;  // printed after the threads: log lines share stdout
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      // The thread number is captured by value because the loop changes it. The rest is captured
      // by reference and stays alive until the joins below.
      pool.emplace_back([&, t] {
        CxeCtx* ctx = nullptr;
        if (ctx_create(&ctx, &program.desc)) return;
        // Each thread has its own context but borrows the one shared state. The pointer is cleared
        // again before ctx_destroy, so the state stays with program.
        ctx->state = program.ctx->state;
        for (int i = 0; i < each; ++i) {
          SendFileHandle h;
          const QmRc rc =
              write_one(ctx, "mx.example", "a@demo.example", body_of(t * each + i), {"b@mx.example"}, &h);
          char identity[13];
          SendFileFinalName(&h, identity);
          // Taken only after the file is written, so the lock guards the list and does not make
          // the threads write in turn.
          std::lock_guard<std::mutex> hold(out_lock);
          lines.push_back(rc ? "ERROR " + std::to_string(rc) : std::string(identity) + " " + h.name);
        }
        ctx->state = nullptr;
        (void)ctx_destroy(&ctx, &program.desc);
      });
    }
    // After the joins no thread touches the list, so it is read without the lock.
    for (std::thread& th : pool) th.join();
    for (const std::string& l : lines) std::printf("FILE %s\n", l.c_str());
  } else {
    status = 2;
  }
  _QmmmFree(a->homeDirectory);
  a->homeDirectory = nullptr;
  return status;
}
