// The key dispatcher and the search field: the exit question, the settings
// keys, browsing the log window with the Home prefix, searching it, and the
// edit field's editing and scrolling; all against the screen a terminal shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/kcx.h"
#include "engine/console.h"
#include "engine/keys.h"
#include "engine/result.h"
#include "engine/screen_fixture.h"
#include "tolvane_strings.h"

namespace {

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class Keys : public ScreenTest {
 protected:
  // ASSERT leaves just this helper when it fails, so the test that pressed the key goes on with
  // its next step.
  void key(uint16_t k) { ASSERT_EQ(CxeKeyDispatch(ctx_, k), 0); }
  void keys(std::initializer_list<uint16_t> ks) {
    for (uint16_t k : ks) key(k);
  }
  // Stepping through unsigned char keeps a byte above 127 from being sign-extended into a large
  // 16-bit key code.
  void text_keys(const std::string& s) {
    for (unsigned char c : s) key(c);
  }
};

TEST_F(Keys, ExitQuestionAnswers) {
  // Enter counts as yes, while an unlisted letter and the escape sequence of F7 itself leave the
  // stop code at 0.
  struct Case {
    const char* answer;  // typed before F7: the question finds it waiting
    uint16_t stop;
  } cases[] = {
      {"n", 0}, {"y", CXE_STOP_CONSOLE}, {"Y", CXE_STOP_CONSOLE}, {"\r", CXE_STOP_CONSOLE}, {"\x1b[18~", 0},
      {"x", 0},
  };
  for (const Case& c : cases) {
    // A fresh start for each case matters: the last two answers expect 0 after three that set the
    // stop code.
    start(25, 80, true);
    st_->status = CXE_STATUS_READY;
    st_->desc.ScreenTitle(ctx_);
    type(c.answer);
    key(CXE_KEY_F7);
    EXPECT_EQ(st_->stopCode.load(), c.stop) << "answer " << c.answer;
    // The question must put back the status it found; the next test checks the same from IDLE.
    EXPECT_EQ(st_->status.load(), CXE_STATUS_READY);
    EXPECT_EQ(st_->tick.wakeTime, 0);
    EXPECT_TRUE(contains(screen().text(25), "F7 exit")) << "the key row is back";
  }
}

// Nothing is typed ahead here, so the key call returns only when the wait runs out on the engine's
// clock, and silence counts as no. The second of slack allows for the last step of the countdown.
TEST_F(Keys, ExitQuestionGivesUpAfterAMinuteAndKeepsTheScreenMoving) {
  st_->status = CXE_STATUS_IDLE;
  st_->desc.ScreenTitle(ctx_);
  (void)drain();
  key(CXE_KEY_F7);
  EXPECT_GE(CxClockNowUtc(), T0 + CXE_EXIT_WAIT_SECONDS);
  EXPECT_LE(CxClockNowUtc(), T0 + CXE_EXIT_WAIT_SECONDS + 1);
  EXPECT_EQ(st_->stopCode.load(), 0);
  EXPECT_EQ(st_->status.load(), CXE_STATUS_IDLE);
  // The drain before F7 emptied the output, so what is read here was written during the question
  // or just after it.
  std::string out = drain();
  EXPECT_TRUE(contains(out, "Stop the gateway? (Y/N)"));
  EXPECT_TRUE(contains(out, "Exit? 60 s"));
  EXPECT_TRUE(contains(out, "Exit? 1 s")) << "the status line counted down while waiting";
}

// F2 walks 4, 2, 1, 0 and back to 4, moving the file and screen levels together. Trace is on at
// level 0 alone, so the step to 4 must also switch it off.
TEST_F(Keys, SettingsF2StepsTheLogLevelWithTrace) {
  st_->log.fileLogLevel = 4;
  key(CXE_KEY_F10);
  EXPECT_EQ(st_->keys.keyMode, 4);
  struct Step {
    uint16_t level;
    uint16_t trace;
    const char* word;
  } steps[] = {{2, 0, "Normal"}, {1, 0, "Verbose"}, {0, 1, "Diagnostic"}, {4, 0, "Minimal"}};
  for (const Step& s : steps) {
    key(CXE_KEY_F2);
    EXPECT_EQ(st_->log.fileLogLevel, s.level);
    EXPECT_EQ(st_->log.screenLogLevel, s.level);
    EXPECT_EQ(st_->traceOn, s.trace) << "level " << s.level;
    EXPECT_EQ(st_->log.logLevelGiven, 1u);
    // The longest word still leaves the column before the statistics blank.
    EXPECT_EQ(screen().span(9, 1, 21),
              "Level:    " + std::string(s.word) + std::string(11 - std::strlen(s.word), ' '));
  }
  // Level 3 is outside the cycle, so it is set by hand; F2 must bring it back in at 2.
  st_->log.fileLogLevel = 3;
  key(CXE_KEY_F2);
  EXPECT_EQ(st_->log.fileLogLevel, 2) << "3 steps on like 4";
  EXPECT_TRUE(contains(screen().text(25), "F2 log level"));
  key(CXE_KEY_ESC);
  EXPECT_EQ(st_->keys.keyMode, 0);
  EXPECT_TRUE(contains(screen().text(25), "F7 exit"));
}

// The scheme steps up by one, and 7 as well as a value far out of range goes to 0. The result must
// land both in the console and in the saved set.
TEST_F(Keys, SettingsF6CyclesTheColourSchemeIntoTheSetItem) {
  struct Case {
    uint32_t from, to;
    int fg, bg;  // SGR of the new scheme's normal colours
  } cases[] = {{7, 0, 37, 40}, {0x7FFF, 0, 37, 40}, {0, 1, 97, 44}, {3, 4, 97, 41}};
  for (const Case& c : cases) {
    start(25, 80, true);
    st_->console.colourScheme = c.from;
    keys({CXE_KEY_F10, CXE_KEY_F6});
    EXPECT_EQ(st_->console.colourScheme, c.to);
    EXPECT_EQ(st_->stats.set.savedColourScheme, c.to);
    VtScreen& s = screen();
    // A cell in the middle of the screen, away from the key row, shows that the whole picture was
    // repainted and not only the stored number changed.
    EXPECT_EQ(s.at(20, 40).fg, c.fg) << "scheme " << c.to;
    EXPECT_EQ(s.at(20, 40).bg, c.bg) << "scheme " << c.to;
  }
}

// Returning 0 claims the key; the error code hands it on to the engine's own settings keys.
QmRc takes_f2(CxeCtx*, uint16_t key) { return key == CXE_KEY_F2 ? 0 : CX_GENERAL_ERROR; }

TEST_F(Keys, TheProgramsSettingsKeyComesFirst) {
  st_->desc.SettingsKey = takes_f2;
  st_->log.fileLogLevel = 4;
  keys({CXE_KEY_F10, CXE_KEY_F2, CXE_KEY_F6});
  EXPECT_EQ(st_->log.fileLogLevel, 4) << "the program took F2";
  EXPECT_EQ(st_->console.colourScheme, 1u) << "F6 was left to the engine";
}

// The wake time is cleared only under IDLE. With READY the same key must leave it at T0 + 30.
TEST_F(Keys, AnyKeyEndsTheIdleSleep) {
  st_->status = CXE_STATUS_IDLE;
  st_->tick.wakeTime = T0 + 30;
  key('a');
  EXPECT_EQ(st_->tick.wakeTime, 0);
  st_->status = CXE_STATUS_READY;
  st_->tick.wakeTime = T0 + 30;
  key('a');
  EXPECT_EQ(st_->tick.wakeTime, T0 + 30);
}

// A log of numbered lines, some with "Error" in various cases.
class Browse : public Keys {
 protected:
  static constexpr int LINES = 100;
  static constexpr int HEIGHT = 11;  // rows 13 to 23
  // The base set-up comes first because log_line needs the running engine. The title is drawn
  // last, when the 100 lines are already in the log.
  void SetUp() override {
    Keys::SetUp();
    for (int i = 0; i < LINES; ++i) {
      char text[64];
      // The tag falls on 5, 22, 39, 56, 73 and 90, upper case on the odd numbers and lower case on
      // the even ones, so a search that minds case would miss some.
      const char* tag = i % 17 == 5 ? (i % 2 ? " ERROR here" : " an error") : "";
      std::snprintf(text, sizeof text, "line %03d%s", i, tag);
      log_line(text);
    }
    st_->desc.ScreenTitle(ctx_);
  }
  // The number of the line shown on the window's top row, -1 for none.
  int top() {
    std::string row = screen().text(13);
    size_t at = row.find("line ");
    return at == std::string::npos ? -1 : std::stoi(row.substr(at + 5, 3));
  }
};

TEST_F(Browse, HomePrefixAndPageKeysMoveTheView) {
  key(CXE_KEY_F9);
  EXPECT_EQ(st_->keys.keyMode, 1);
  EXPECT_EQ(st_->log.logWindow.browsing, 1);
  EXPECT_TRUE(contains(screen().text(12), "browsing"));
  const int end = top();
  ASSERT_EQ(end, LINES - HEIGHT);
  // The steps build on each other, each starting where the one before left the view. From 89, Up
  // gives 88 and Home Up a page of 11 more, 77. Two Homes go to the very start or end, a third
  // changes nothing, and both ends hold against a further Up or Down.
  struct Step {
    std::vector<uint16_t> keys;
    int top;
  } steps[] = {
      {{CXE_KEY_UP}, end - 1},
      {{CXE_KEY_HOME, CXE_KEY_UP}, end - 1 - HEIGHT},
      {{CXE_KEY_HOME, CXE_KEY_HOME, CXE_KEY_UP}, 0},
      {{CXE_KEY_UP}, 0},
      {{CXE_KEY_DOWN}, 1},
      {{CXE_KEY_HOME, CXE_KEY_DOWN}, 1 + HEIGHT},
      {{CXE_KEY_PGDN}, 1 + 2 * HEIGHT},
      {{CXE_KEY_PGUP}, 1 + HEIGHT},
      {{CXE_KEY_HOME, CXE_KEY_HOME, CXE_KEY_HOME, CXE_KEY_DOWN}, end},
      {{CXE_KEY_DOWN}, end},
      {{CXE_KEY_HOME, 'x', CXE_KEY_UP}, end - 1},  // another key ends the prefix
  };
  for (const Step& s : steps) {
    for (uint16_t k : s.keys) key(k);
    EXPECT_EQ(top(), s.top) << "after " << s.keys.size() << " keys to " << s.top;
  }
  key(CXE_KEY_ESC);
  EXPECT_EQ(st_->keys.keyMode, 0);
  EXPECT_EQ(st_->log.logWindow.browsing, 0);
  EXPECT_EQ(top(), end) << "the newest rows again";
}

// Line numbers whose text holds the word, case ignored, in file order.
std::vector<int> grep_i(const std::string& file, std::string word) {
  std::vector<int> hits;
  std::transform(word.begin(), word.end(), word.begin(), ::tolower);
  std::istringstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::string low = line;
    std::transform(low.begin(), low.end(), low.begin(), ::tolower);
    size_t at = low.find("line ");
    if (low.find(word) != std::string::npos && at != std::string::npos)
      hits.push_back(std::stoi(low.substr(at + 5, 3)));
  }
  return hits;
}

TEST_F(Browse, SearchFindsWhatGrepFindsBothWays) {
  std::vector<int> expected = grep_i(log_file_text(), "eRRor");
  // Guards the rest of the test: with no hits the loops would pass without checking anything, and
  // back() and rbegin() + 1 need an element.
  ASSERT_GE(expected.size(), 4u);
  keys({CXE_KEY_F9, CXE_KEY_HOME, CXE_KEY_HOME, CXE_KEY_UP});
  ASSERT_EQ(top(), 0);
  std::vector<int> found;
  for (size_t i = 0; i < expected.size(); ++i) {
    key(CXE_KEY_F2);
    EXPECT_TRUE(st_->keys.searching);
    if (i == 0) {
      EXPECT_TRUE(contains(screen().text(25), "Find forward:")) << screen().text(25);
      text_keys("eRRor");
    }
    key(CXE_KEY_ENTER);  // later rounds search the kept text again
    EXPECT_FALSE(st_->keys.searching);
    // Each hit is expected on the top row, even 90, which lies beyond the last full page at 89.
    // The next round must start after that row or it would find the same line again.
    found.push_back(top());
  }
  EXPECT_EQ(found, expected);
  const int bells = screen().bells();
  key(CXE_KEY_F2);
  key(CXE_KEY_F7);
  EXPECT_EQ(screen().bells(), bells + 1) << "nothing after the last one: a bell";
  EXPECT_EQ(top(), expected.back());

  std::vector<int> back;
  // Counting starts at 1 because the view already rests on the last hit, leaving five to find on
  // the way back.
  for (size_t i = 1; i < expected.size(); ++i) {
    keys({CXE_KEY_SHIFT_F2, CXE_KEY_F2});  // F2 while editing searches at once
    back.push_back(top());
  }
  // Leaves out the last hit and turns the rest round: 73, 56, 39, 22, 5.
  std::vector<int> reversed(expected.rbegin() + 1, expected.rend());
  EXPECT_EQ(back, reversed);
}

TEST_F(Browse, EmptyOrCancelledSearchesRingOrLeaveTheView) {
  // One page up puts the view at 78, away from the end, so a jump back to the newest rows would be
  // noticed.
  keys({CXE_KEY_F9, CXE_KEY_PGUP});
  const int before = top();
  const int bells = screen().bells();
  keys({CXE_KEY_F2, 'z', 'z', CXE_KEY_ESC});
  EXPECT_EQ(top(), before);
  EXPECT_EQ(screen().bells(), bells) << "a cancel does not ring";
  EXPECT_FALSE(st_->keys.searching);
  EXPECT_TRUE(contains(screen().text(25), "PgUp")) << "back to the browse keys";
  // In a newly opened field the cursor is at the start, so Ctrl-End cuts the whole text. Enter on
  // the empty field rings once and does not move the view.
  keys({CXE_KEY_F2, CXE_KEY_CTRL_END, CXE_KEY_ENTER});  // cut to nothing
  EXPECT_EQ(screen().bells(), bells + 1);
  EXPECT_EQ(top(), before);
}

TEST_F(Browse, TheSearchFieldWaitsForLogSem) {
  keys({CXE_KEY_F9, CXE_KEY_F2});
  (void)drain();
  KcxMSem sem = static_cast<KcxMSem>(st_->log.logSem);
  KcxMSemWait(sem, -1);  // a log writer on another thread holds it
  std::atomic<bool> done{false};
  std::thread main_thread([&] {
    EXPECT_EQ(CxeKeyDispatch(ctx_, 'q'), 0);
    done = true;
  });
  // The dispatch is seen blocked on the semaphore, not merely not done yet.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends when a waiter shows, when the dispatch returns, or after ten seconds, so an engine that
  // never takes the semaphore fails the checks below instead of hanging the test.
  while (cxenv_sem_waiters(sem) == 0 && !done && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  EXPECT_EQ(cxenv_sem_waiters(sem), 1);
  EXPECT_FALSE(done.load()) << "the field drew without the semaphore";
  // Not a byte may reach the terminal while the semaphore is held elsewhere.
  EXPECT_EQ(drain(), "");
  // The signal has to come before the join, since the thread cannot finish while it waits here.
  // The join in turn comes before the screen is read, so the field has been drawn.
  KcxMSemSignal(sem);
  main_thread.join();
  EXPECT_EQ(screen().span(25, 15, 15), "q");
}

// The edit field alone, drawn on row 25 from column 11.
class EditField : public ScreenTest {
 protected:
  // One byte more than the maximum, for the terminating zero. The field edits this buffer in
  // place, which is why the tests read the result from it.
  char buf_[CXE_SEARCH_TEXT_MAX + 1] = {};
  CxeEditField f_{};
  void init(const char* text, uint16_t width, int32_t blank_allowed = 1) {
    std::strcpy(buf_, text);
    ASSERT_EQ(CxeEditFieldInit(&f_, buf_, CXE_SEARCH_TEXT_MAX, 11, 25, width, blank_allowed), 0);
  }
  // Only the last key's code is returned; those of the keys before it are dropped.
  QmRc send(std::initializer_list<uint16_t> ks) {
    QmRc rc = 0;
    for (uint16_t k : ks) rc = CxeEditFieldKey(&f_, k);
    return rc;
  }
  QmRc send_text(const std::string& s) {
    QmRc rc = 0;
    for (unsigned char c : s) rc = CxeEditFieldKey(&f_, c);
    return rc;
  }
};

TEST_F(EditField, Editing) {
  // Each case begins with a fresh field and the cursor at 0. In the overwrite case X and Y replace
  // "ld" and Z is appended, giving "oXYZ" with the cursor at 4. Backspace at the start and Delete
  // at the end change nothing, and Delete on a fresh field takes one character, not the whole
  // text.
  struct Case {
    const char* start;
    std::vector<uint16_t> keys;
    const char* text;
    int32_t cursor;
  } cases[] = {
      {"old", {'a'}, "a", 1},                    // fresh: typing replaces
      {"old", {CXE_KEY_RIGHT, 'a'}, "oald", 2},  // a move first keeps it
      {"old", {CXE_KEY_END, CXE_KEY_BACKSPACE}, "ol", 2},
      {"old", {CXE_KEY_BACKSPACE}, "old", 0},
      {"old", {CXE_KEY_DELETE}, "ld", 0},
      {"old", {CXE_KEY_END, CXE_KEY_DELETE}, "old", 3},
      {"old", {CXE_KEY_INSERT, CXE_KEY_RIGHT, 'X', 'Y', 'Z'}, "oXYZ", 4},  // overwrite, then grows at the end
      {"abcdef", {CXE_KEY_RIGHT, CXE_KEY_RIGHT, CXE_KEY_CTRL_END}, "ab", 2},
      {"old", {11}, "", 0},
      {"old", {CXE_KEY_RIGHT, 12}, "old", 1},  // only a fresh field empties
      {"", {'a', 16, 1, 127, 'b'}, "ab", 2},   // control characters are not text
      {"", {'a', ' ', 'b'}, "a b", 3},
      {"abc", {CXE_KEY_END, CXE_KEY_LEFT, CXE_KEY_LEFT, 'x'}, "axbc", 2},
  };
  for (const Case& c : cases) {
    init(c.start, 30);
    for (uint16_t k : c.keys) EXPECT_EQ(CxeEditFieldKey(&f_, k), 0);
    EXPECT_STREQ(buf_, c.text) << "from \"" << c.start << "\"";
    // The stored length has to agree with the terminator after every edit.
    EXPECT_EQ(f_.length, static_cast<int32_t>(std::strlen(c.text)));
    EXPECT_EQ(f_.cursor, c.cursor) << "from \"" << c.start << "\" to \"" << c.text << "\"";
  }
}

TEST_F(EditField, EndingKeys) {
  // A blank ends the field like Enter when blanks are not allowed, and is plain text with code 0
  // when they are.
  struct Case {
    uint16_t key;
    int32_t blank_allowed;
    QmRc rc;
  } cases[] = {
      {CXE_KEY_ESC, 1, CXE_EDIT_ESCAPE},
      {CXE_KEY_F1, 1, CXE_EDIT_ESCAPE},
      {CXE_KEY_ENTER, 1, CXE_EDIT_ENTER},
      {10, 1, CXE_EDIT_ENTER},
      {CXE_KEY_F7, 1, CXE_EDIT_ENTER},
      {' ', 0, CXE_EDIT_ENTER},
      {' ', 1, 0},
  };
  for (const Case& c : cases) {
    init("abc", 30, c.blank_allowed);
    EXPECT_EQ(send({CXE_KEY_END, c.key}), c.rc) << "key " << c.key;
  }
}

TEST_F(EditField, TheMaximumHoldsInInsertMode) {
  init("", 40);
  // One character more than fits: the extra one is dropped without an error code.
  EXPECT_EQ(send_text(std::string(CXE_SEARCH_TEXT_MAX + 1, 'k')), 0);
  EXPECT_EQ(f_.length, CXE_SEARCH_TEXT_MAX);
  EXPECT_EQ(std::strlen(buf_), size_t{CXE_SEARCH_TEXT_MAX});
  EXPECT_EQ(send({CXE_KEY_HOME, CXE_KEY_HOME, CXE_KEY_LEFT, 'z'}), 0);
  EXPECT_EQ(buf_[0], 'k') << "full: an insert is ignored";
  // Insert switches to overwriting, which replaces a character and so needs no room in the full
  // buffer.
  EXPECT_EQ(send({CXE_KEY_INSERT, 'z'}), 0);
  EXPECT_EQ(buf_[0], 'z') << "overwriting still works";
}

TEST_F(EditField, TheViewScrollsOverALongText) {
  init("", 10);
  EXPECT_EQ(send_text("abcdefghijklmnopqrstuvwxy"), 0);  // 25 characters
  EXPECT_EQ(f_.cursor, 25);
  // The cursor stands after the last character, at 25, and takes the last of the ten places: 25 -
  // 16 = 9. That leaves nine letters, q to y, and a blank at column 11 + 9 = 20.
  EXPECT_EQ(f_.offset, 16);
  EXPECT_EQ(screen().span(25, 11, 20), "qrstuvwxy ");
  EXPECT_EQ(screen().at(25, 20).bg, 47) << "the cursor's place shows inverse";

  EXPECT_EQ(send({CXE_KEY_HOME, CXE_KEY_LEFT}), 0);
  EXPECT_EQ(f_.cursor, 16) << "Home Left: the first visible character";
  EXPECT_EQ(send({CXE_KEY_HOME, CXE_KEY_HOME, CXE_KEY_LEFT}), 0);
  EXPECT_EQ(f_.cursor, 0);
  EXPECT_EQ(f_.offset, 0);
  EXPECT_EQ(screen().span(25, 11, 20), "abcdefghij");
  EXPECT_EQ(send({CXE_KEY_HOME, CXE_KEY_RIGHT}), 0);
  EXPECT_EQ(f_.cursor, 9) << "Home Right: the last visible character";
  EXPECT_EQ(send({CXE_KEY_RIGHT}), 0);
  EXPECT_EQ(f_.cursor, 10);
  // The view jumps a full width here instead of sliding by one, so the cursor lands on its first
  // place.
  EXPECT_EQ(f_.offset, 10) << "past the edge the view moves on by ten";
  EXPECT_EQ(send({CXE_KEY_HOME, CXE_KEY_HOME, CXE_KEY_RIGHT}), 0);
  EXPECT_EQ(f_.cursor, 25);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(send({CXE_KEY_LEFT}), 0);
  EXPECT_EQ(f_.cursor, 13);
  // The exact offset is left open; these two checks only ask that the cursor at 13 is in view,
  // which offsets 4 to 13 satisfy.
  EXPECT_LE(f_.offset, 13);
  EXPECT_GT(f_.offset + 10, 13);
  EXPECT_EQ(send({CXE_KEY_HOME, CXE_KEY_HOME, CXE_KEY_END}), 0);
  EXPECT_EQ(f_.cursor, 25);
  // The key after the Homes uses up the prefix, so the next key starts with a count of 0.
  EXPECT_EQ(f_.homeCount, 0);
}

}  // namespace
