/*
 * Runs a whole console session around one gateway state. start builds the context, state and
 * strings, attaches the console to an output file and a key pipe, and opens the log window last;
 * stop takes this down again and checks that no memory blocks remain. Key bytes go in through the
 * pipe, and drain moves what the console wrote from the file into the screen model. start ends a
 * running session first, so a test can call it again with another size.
 */
#include "engine/screen_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/kcx.h"
#include "cxenv1a/qmmem.h"
#include "engine/descriptor.h"
#include "engine/keys.h"
#include "engine/logwin.h"
#include "tolvane_strings.h"

void ScreenTest::start(int rows, int cols, bool terminal) {
  if (started_) stop();
  started_ = true;
  // Counted before anything is created, so that stop can compare like with like.
  liveBefore_ = static_cast<uint64_t>(cxenv_mem_live_blocks());
  CxClockSetManual(T0);
  ASSERT_EQ(CxeDescDefaults(&desc_), 0);
  ASSERT_EQ(ctx_create(&ctx_, &desc_), 0);
  ASSERT_EQ(state_create(ctx_, &stateHandle_, &desc_), 0);
  st_ = ctx_->state;

  char code[3] = "us", variant[5] = "";
  std::string argv0 = std::string(TOLVANE_BIN_DIR) + "/engine_tests";
  char* argv[] = {argv0.data(), nullptr};
  ASSERT_EQ(CxeLoadStrings(code, variant, STR_FILE_ID, 0, "tolvane.fil", 1, argv, &loaded_), 0);
  // The state uses this copy, so set_entry can swap texts while loaded_ stays as loaded for
  // CxeFreeStrings.
  entries_.assign(loaded_.entries, loaded_.entries + loaded_.entryCount);
  table_ = loaded_;
  table_.entries = entries_.data();
  st_->strings = &table_;

  KcxMSem sem = nullptr;
  ASSERT_EQ(KcxMSemCreate(&sem), 0);
  st_->log.logSem = sem;
  st_->console.consoleRows = rows;
  st_->console.consoleCols = cols;
  st_->console.screenOn = 1;
  st_->log.fileLogLevel = 2;
  st_->log.screenLogLevel = 2;
  st_->stats.counters.statsStart = T0;
  st_->stats.statsWindowSpan = 900;

  outFd_ = ::open((dir_ / "console.out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(outFd_, 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  keyIn_ = fds[0];
  keyOut_ = fds[1];
  read_ = 0;
  vt_ = std::make_unique<VtScreen>(rows, cols);
  cxe_con_attach(outFd_, keyIn_, terminal ? 1 : 0);
  while (CxeReadKey() != 0) {
  }  // what an earlier test left in the reader
  CxeConSetScheme(0);

  ASSERT_EQ(CxeLogWinOpen(&st_->log.logWindow, 1, 13, cols < 80 ? cols : 80, rows - 2, log_path().c_str(),
                          UINT32_MAX, 0, CXE_LOGWIN_STAMPS | CXE_LOGWIN_LINE_PER_CALL | CXE_LOGWIN_WRAP, 0),
            0);
  st_->log.logOpen = 1;
}

void ScreenTest::stop() {
  if (!started_) return;
  started_ = false;
  CxeLogWinClose(&st_->log.logWindow);
  st_->log.logOpen = 0;
  KcxMSemDestroy(static_cast<KcxMSem>(st_->log.logSem));
  st_->log.logSem = nullptr;
  st_->strings = nullptr;
  CxeFreeStrings(&loaded_);
  (void)state_destroy(ctx_, &stateHandle_);  // always 0
  (void)ctx_destroy(&ctx_, &desc_);          // always 0
  // Moves the console off the test's descriptors before they are closed.
  cxe_con_attach(1, -1, 0);
  ::close(outFd_);
  ::close(keyIn_);
  ::close(keyOut_);
  texts_.clear();
  CxClockSetReal();
  EXPECT_EQ(static_cast<uint64_t>(cxenv_mem_live_blocks()), liveBefore_) << "blocks leaked";
}

void ScreenTest::TearDown() { stop(); }

std::string ScreenTest::drain() {
  std::string out;
  char buf[8192];
  ssize_t n;
  // pread keeps its own position in read_, so the file offset that the console's writes advance is
  // not disturbed.
  while ((n = ::pread(outFd_, buf, sizeof buf, read_)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    read_ += n;
  }
  vt_->feed(out);
  return out;
}

void ScreenTest::type(const std::string& bytes) {
  ASSERT_EQ(::write(keyOut_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void ScreenTest::set_entry(uint32_t number, const std::string& text) {
  ASSERT_LT(number, entries_.size());
  // Each string sits in its own allocation, because the entry keeps a pointer to its characters
  // and growth of texts_ must not move them.
  texts_.push_back(std::make_unique<std::string>(text));
  entries_[number].text = texts_.back()->c_str();
  // The length counts the ending zero: "abc" gives 4.
  entries_[number].length = static_cast<uint16_t>(text.size() + 1);
}

void ScreenTest::log_line(const std::string& text) {
  ASSERT_EQ(CxeLogWinLine(&st_->log.logWindow, text.c_str(), 4, 0, 0, 0), 0);
}

std::string ScreenTest::log_file_text() const { return TempDir::get(log_path()); }
