// A store host (DEMO/PO1 with jsmith, PO3 without a store) with the
// gateway's access-control database and address book in a program context,
// for the mailbox session layer and the servers on it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/accessdb.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/store_fixture.h"
#include "cxenv1a/tmb.h"
#include "engine/state.h"
#include "inetconv/agent.h"
#include "inetconv/program_fixture.h"
#include "services/mailbox/mailbox.h"

// The store's trace of the calls a test makes (CXENV_TRACE), read back.
class Traced {
 public:
  // The variable holds for the whole process, so two of these must not overlap. The calls to be
  // seen have to come after this object is made.
  explicit Traced(const std::string& path) : path_(path) { ::setenv("CXENV_TRACE", path_.c_str(), 1); }
  ~Traced() { ::unsetenv("CXENV_TRACE"); }
  std::string text() const { return TempDir::get(path_); }

 private:
  std::string path_;
};

class MailboxHost : public ::testing::Test {
 protected:
  // The order matters: the access database is opened with the session and the address book, so
  // both must exist before it.
  void SetUp() override {
    ASSERT_TRUE(program_.ready);
    ASSERT_EQ(cxenv_install_dictionaries(gateway_.path().c_str()), QM_OK);
    ASSERT_EQ(TmbSessionOpen(50, 0, &session_), QM_OK);
    ASSERT_EQ(QmdsABOpenPrim(host_.dir().path().c_str(), nullptr, 0, 0, 0, 0, &ab_), QM_OK);
    W16 dom("DEMO");
    ASSERT_EQ(CxacDbOpen(session_, ab_, nullptr, dom.p(), nullptr, gateway_.path().c_str(), &db_), QM_OK);
    program_.agent()->accessDb = db_;
    program_.ctx->addressBook = ab_;
    // paths.workDir points into this string, which is why it is a member and not a local.
    work_ = gateway_ / "work";
    std::filesystem::create_directories(work_);
    program_.ctx->state->paths.workDir = work_.data();
  }
  // Logs out while the program still has its address book and database. Then the program's
  // pointers are cleared before their targets are closed, the database ahead of the address book
  // and session it was opened with. agentAddress is cleared too, since a test may point it at a
  // local array.
  void TearDown() override {
    HostMailLogout(program_.ctx);
    program_.ctx->addressBook = nullptr;
    program_.ctx->state->paths.workDir = nullptr;
    program_.agent()->accessDb = nullptr;
    program_.agent()->agentAddress = nullptr;
    EXPECT_EQ(CxacDbClose(&db_), QM_OK);
    (void)QmdsABClose(ab_);
    (void)TmbSessionClose(session_);
  }
  // Widens byte by byte, so it is meant for ASCII. The pointer from p() lasts only as long as the
  // object.
  struct W16 {
    explicit W16(const char* s) {
      for (; *s; ++s) w.push_back(static_cast<uint16_t>(*s));
      w.push_back(0);
    }
    const uint16_t* p() const { return w.data(); }
    std::vector<uint16_t> w;
  };
  QmRc login(const char* po, const char* user) {
    W16 d("DEMO"), p(po), u(user);
    return HostMailLogin(program_.ctx, d.p(), p.p(), u.p());
  }
  AgentMailboxSession& mailbox() { return agent_thread(program_.ctx)->mailbox; }
  QmeLoginSession* session() { return static_cast<QmeLoginSession*>(mailbox().session); }

  StoreHost host_;
  TempDir gateway_;
  std::string work_;
  ProgramState program_;
  TmbSession* session_ = nullptr;
  QmdsAB ab_ = nullptr;
  AccessDb* db_ = nullptr;
};
