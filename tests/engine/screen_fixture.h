// A gateway state with its strings, logSem and log window, the console
// driver writing into a file as if it were a terminal and reading keys from
// a pipe; the output goes through a VT100 model, so tests read the screen.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cxenv1a/temp_dir.h"
#include "engine/state.h"
#include "engine/vt_screen.h"

class ScreenTest : public ::testing::Test {
 protected:
  static constexpr int64_t T0 = 1700000000;

  void SetUp() override { start(25, 80, true); }
  void TearDown() override;

  // (Re)starts with a console of that size; terminal false: the plain mode.
  void start(int rows, int cols, bool terminal);
  // Bytes written since the last call; fed to the screen model.
  std::string drain();
  VtScreen& screen() {
    (void)drain();
    return *vt_;
  }
  // Key bytes for the key reader, as a terminal sends them.
  void type(const std::string& bytes);
  // Replaces the text of one strings entry.
  void set_entry(uint32_t number, const std::string& text);
  // One line into the log window (screen and file).
  void log_line(const std::string& text);
  std::string log_file_text() const;
  std::string log_path() const { return dir_ / "test.log"; }

  CxeCtx* ctx_ = nullptr;
  CxeState* st_ = nullptr;

 private:
  void stop();

  TempDir dir_;
  QmHandle stateHandle_ = nullptr;
  CxeDescriptor desc_{};
  CxeStringTable loaded_{};
  CxeStringTable table_{};
  std::vector<CxeStringEntry> entries_;
  std::vector<std::unique_ptr<std::string>> texts_;
  std::unique_ptr<VtScreen> vt_;
  int outFd_ = -1;
  int keyIn_ = -1, keyOut_ = -1;
  off_t read_ = 0;
  bool started_ = false;
  uint64_t liveBefore_ = 0;
};
