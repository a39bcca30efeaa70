// The status screen as a terminal shows it: title block, panels, uptime,
// spinner and status line, the key rows, the signal-stop text, and the
// console that stays silent without a terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "engine/console.h"
#include "engine/screen_fixture.h"
#include "tolvane_strings.h"

namespace {

// Each byte becomes one 16-bit unit and a zero unit ends the text. The cast through unsigned char
// keeps a byte above 0x7F from being sign-extended. The vector owns the text, so it has to live as
// long as a config pointer to it may still be read.
std::vector<uint16_t> host16(const char* ascii) {
  std::vector<uint16_t> w;
  for (const char* p = ascii; *p; ++p) w.push_back(static_cast<unsigned char>(*p));
  w.push_back(0);
  return w;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class StatusScreen : public ScreenTest {
 protected:
  // Kept as fixture members, not locals, because the config holds plain pointers into them for the
  // rest of the test.
  std::vector<uint16_t> domain_ = host16("corp"), po_ = host16("hq"),
                        desc_ = host16("Main gateway\r\nsecond line");
  // Has to run before the first ScreenTitle: the name line is built there and then kept.
  void name_the_gateway() {
    st_->config.gatewayDomain = domain_.data();
    st_->config.gatewayPo = po_.data();
    st_->config.gatewayDescription = desc_.data();
  }
};

TEST_F(StatusScreen, ShowsNameUptimeCountersAndKeys) {
  name_the_gateway();
  st_->hostLinkUp = 1;
  st_->foreignLinkUp = 0;
  st_->status = CXE_STATUS_READY;
  // The events array starts at code 3, hence the subtraction. The byte counts below sit in an
  // array of their own, indexed by the code itself.
  st_->stats.counters.events[CXE_EVT_MSG_OUT - 3].counter = 1234;
  st_->stats.counters.events[CXE_EVT_MSG_OUT - 3].window.sum = 56;
  st_->stats.counters.events[CXE_EVT_MSG_IN - 3].counter = 789;
  st_->stats.counters.counter0to2[CXE_EVT_BYTES_OUT] = 1572864;
  st_->stats.counters.counter0to2[CXE_EVT_BYTES_IN] = 1023;
  // The start lies 2 days, 5 h, 7 min and 30 s before the test clock. The 30 s are dropped, not
  // rounded, so the row shows 7 min.
  st_->stats.counters.statsStart = T0 - (2 * 86400 + 5 * 3600 + 7 * 60 + 30);
  log_line("a line in the log window");
  st_->desc.ScreenTitle(ctx_);

  VtScreen& s = screen();
  EXPECT_TRUE(contains(s.text(1), "tolvane 1.0 - Internet mail gateway")) << s.text(1);
  EXPECT_EQ(s.at(1, 1).bg, 47) << "the title row is inverse";
  // The blanks after the name are part of the check: the rest of the field has to be empty, not
  // just start with the right text.
  EXPECT_EQ(s.span(2, 1, 19), "Gateway: corp.hq   ");
  EXPECT_EQ(s.span(2, 49, 80).substr(0, 20), "Up 2 days 5 h 7 min ");
  EXPECT_EQ(s.text(3), "Main gateway") << "the description ends at its first line end";
  EXPECT_EQ(s.span(6, 1, 21), "Host link:  up       ");
  EXPECT_EQ(s.span(7, 1, 21), "Internet:   down     ");
  EXPECT_EQ(s.span(8, 1, 21), "Ready                ");
  EXPECT_EQ(s.span(9, 1, 21), "Level:    Normal     ");
  EXPECT_TRUE(contains(s.text(5), "last 15 min")) << s.text(5);
  // The four columns are the outgoing total and its window sum, then the incoming total and its
  // window sum, which this test leaves at 0.
  EXPECT_TRUE(contains(s.text(6), "Messages        1234          56         789           0")) << s.text(6);
  // 1572864 / 1048576 is 1.5, shown in M. 1023 is below 1024, so it gets no unit and a zero tenth.
  EXPECT_TRUE(contains(s.text(11), "1.5 M")) << s.text(11);
  EXPECT_TRUE(contains(s.text(11), "1023.0")) << s.text(11);
  EXPECT_TRUE(contains(s.text(12), "Log"));
  EXPECT_TRUE(contains(s.text(23), "a line in the log window")) << s.text(23);
  EXPECT_TRUE(contains(s.text(25), "F7 exit")) << s.text(25);
}

// The three control bytes each turn into one question mark, so the name keeps its length and the
// post office still follows it directly.
TEST_F(StatusScreen, NamesWithLayoutBytesAreShownNotObeyed) {
  auto domain = host16("ev\x10\x05\x03il");
  st_->config.gatewayDomain = domain.data();
  st_->config.gatewayPo = po_.data();
  st_->desc.ScreenTitle(ctx_);
  VtScreen& s = screen();
  EXPECT_EQ(s.span(2, 1, 20), "Gateway: ev???il.hq ");
  EXPECT_EQ(s.text(3), "") << "no description shows a blank";
}

// Ten of the twelve layout bytes are kept, which is why the version starts at offset 10 of the
// title line. They take no columns: the 80 visible ones are "v9 " and 77 letters, with the blanks
// before the title text trimmed.
TEST_F(StatusScreen, TitleLayoutBytesAreBoundedAndALongTitleIsCut) {
  set_entry(STR_TITLE_LEFT, std::string(12, '\x1d'));  // more layout bytes than the line keeps
  set_entry(STR_TITLE_RIGHT, "\x1c");
  set_entry(STR_TITLE_VERSION, "v9 ");
  set_entry(STR_TITLE_TEXT, "  " + std::string(100, 'T') + "  ");
  st_->desc.ScreenTitle(ctx_);
  EXPECT_EQ(std::strlen(st_->console.titleLine), CXE_SCREEN_TITLE_ROOM);
  EXPECT_EQ(std::string(st_->console.titleLine + 10, 3), "v9 ");
  EXPECT_EQ(screen().text(1), "v9 " + std::string(77, 'T'));
}

// The name line is a cached copy. A changed domain does not reach the screen until reconfiguring
// is set and the title is drawn again.
TEST_F(StatusScreen, ReconfiguringRebuildsTheNameLine) {
  name_the_gateway();
  st_->desc.ScreenTitle(ctx_);
  auto other = host16("newdom");
  st_->config.gatewayDomain = other.data();
  st_->desc.ScreenTitle(ctx_);
  EXPECT_STREQ(st_->console.nameLine, "corp.hq") << "built once while not reconfiguring";
  st_->reconfiguring = 1;
  st_->desc.ScreenTitle(ctx_);
  EXPECT_STREQ(st_->console.nameLine, "newdom.hq");
  EXPECT_EQ(screen().span(2, 1, 18), "Gateway: newdom.hq");
}

// The wait is the wake time less the time now, held at zero: T0 + 20 gives 20 s, T0 - 5 gives 0 s.
// Ready shows no count even with a wake time ahead, and status 15, which has no text, gives an
// empty row.
TEST_F(StatusScreen, StatusLineCountsDownTheWaitNeverBelowZero) {
  struct Case {
    uint32_t status;
    int64_t wake;
    const char* shown;
  } cases[] = {
      {CXE_STATUS_EXIT_CONFIRM, T0 + 20, "Exit? 20 s"},
      {CXE_STATUS_EXIT_CONFIRM, T0 - 5, "Exit? 0 s"},
      {CXE_STATUS_IDLE, T0 + 7, "Idle 7 s"},
      {CXE_STATUS_HOST_DOWN, T0 + 600, "Host link down 600 s"},
      {CXE_STATUS_READY, T0 + 20, "Ready"},
      {CXE_STATUS_INIT, 0, "Starting"},
      {15, 0, ""},
  };
  // The cases share one screen, so "Ready" drawn after the longer "Host link down 600 s" also
  // proves that the old text is wiped.
  for (const Case& c : cases) {
    st_->status = c.status;
    st_->tick.wakeTime = c.wake;
    st_->desc.ScreenStatus(ctx_);
    EXPECT_EQ(screen().text(8), c.shown) << "status " << c.status;
  }
}

TEST_F(StatusScreen, SpinnerStepsThroughItsPairsAndShortTextsAreSafe) {
  st_->desc.ScreenStatus(ctx_);
  std::vector<std::string> seen;
  // The fifth pair equals the first, so the default text is a cycle of four two-character pairs.
  for (int i = 0; i < 5; ++i) {
    st_->desc.ScreenStatus(ctx_);
    seen.push_back(screen().span(5, 13, 14));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"\\ ", "| ", "/ ", "- ", "\\ "}));

  // For the two texts shorter than a pair, the expected cells are the ones the loop above ended
  // on. "ab" comes last because it puts a new pair there.
  for (const char* text : {"", "x", "ab"}) {
    set_entry(STR_SPINNER, text);
    // "ab" holds a single pair, so index 3 lies past its end and has to be brought back into range
    // before it is used.
    st_->console.spinnerIndex = 3;  // left over from a longer text
    for (int i = 0; i < 3; ++i) st_->desc.ScreenStatus(ctx_);
    EXPECT_EQ(screen().span(5, 13, 14), std::strlen(text) == 2 ? "ab" : "\\ ") << "spinner \"" << text << "\"";
  }
}

TEST_F(StatusScreen, StatusDrawsNothingBeforeTheScreenIsOn) {
  st_->console.screenOn = 0;
  st_->desc.ScreenStatus(ctx_);
  EXPECT_EQ(drain(), "");
}

TEST_F(StatusScreen, UptimeRedrawsOncePerMinute) {
  // Makes the first draw due at once. Drawing then moves the due time to T0 + 60, so nothing is
  // written at 59 s and the row is drawn again at 60 s.
  st_->console.nextUptime = T0;
  st_->desc.ScreenUptime(ctx_);
  // text() gives a string counted from 0 while span() counts columns from 1, so offset 48 is
  // column 49.
  EXPECT_EQ(screen().text(2).substr(48), "Up 0 days 0 h 0 min");
  EXPECT_EQ(st_->console.nextUptime, T0 + 60);
  CxClockAdvance(59);
  st_->desc.ScreenUptime(ctx_);
  EXPECT_EQ(drain(), "") << "not due yet";
  CxClockAdvance(1);
  st_->desc.ScreenUptime(ctx_);
  EXPECT_EQ(screen().text(2).substr(48), "Up 0 days 0 h 1 min");
}

// At T0 + 66 the minute is not due, yet the repaint has to put the uptime back. The due time stays
// on whole minutes from T0, so it is T0 + 120 and not T0 + 121.
TEST_F(StatusScreen, ARepaintKeepsTheUptimeBesideTheGatewayLine) {
  name_the_gateway();
  st_->console.nextUptime = T0;
  st_->desc.ScreenTitle(ctx_);
  CxClockAdvance(61);
  st_->desc.ScreenUptime(ctx_);
  CxClockAdvance(5);  // the next minute is not due
  st_->desc.ScreenRepaint(ctx_);
  EXPECT_EQ(screen().text(2).substr(48), "Up 0 days 0 h 1 min");
  EXPECT_EQ(st_->console.nextUptime, T0 + 120) << "a repaint does not move the minute on";
}

// Tenths are cut, not rounded: 1048575 / 1024 is 1023.999 and gives 1023.9 K, never 1024.0.
TEST(ScreenBytes, UnitsOfTheByteCounts) {
  struct Case {
    uint32_t n, whole, tenths;
    char unit;
  } cases[] = {
      {1572864, 1, 5, 'M'},    {1023, 1023, 0, ' '},        {1024, 1, 0, 'K'},
      {1048575, 1023, 9, 'K'}, {0xFFFFFFFFu, 4095, 9, 'M'}, {0, 0, 0, ' '},
  };
  for (const Case& c : cases) {
    // Preset to values that no case expects, so an output the call leaves unset is noticed.
    uint32_t whole = 99, tenths = 99;
    char unit = '?';
    cxe_screen_bytes(c.n, &whole, &tenths, &unit);
    EXPECT_EQ(whole, c.whole) << c.n;
    EXPECT_EQ(tenths, c.tenths) << c.n;
    EXPECT_EQ(unit, c.unit) << c.n;
  }
}

// The log window runs from row 13 to two rows above the bottom: 13-23 on 25 rows, 13-38 on 40,
// 13-14 on 16. The text starts lower in the tall window and at the top row where room is short.
TEST_F(StatusScreen, SignalStopTextSitsInTheLogWindow) {
  struct Case {
    int rows;
    int first;  // row of the first line
  } cases[] = {{25, 13}, {40, 21}, {16, 13}};
  for (const Case& c : cases) {
    start(c.rows, 80, true);
    log_line("a log line that the stop text covers");
    st_->desc.ScreenTitle(ctx_);
    st_->desc.ScreenSignalStop(ctx_);
    VtScreen& s = screen();
    EXPECT_EQ(s.text(c.first), std::string(cxe_string(st_->strings, STR_SIGNAL_STOP_1))) << c.rows << " rows";
    // Goes through the whole window, so the old log line must also be gone from rows that hold no
    // stop text.
    for (int r = 13; r <= c.rows - 2; ++r) EXPECT_FALSE(contains(s.row(r), "covers")) << "row " << r;
    EXPECT_TRUE(contains(s.text(c.rows), "F7 exit")) << "the key row stays";
    EXPECT_TRUE(contains(s.text(11), "Bytes")) << "the panel stays";
  }
}

TEST_F(StatusScreen, LabelLinesClearTheConsoleAndStandAsWritten) {
  st_->desc.ScreenTitle(ctx_);
  // The arguments are column 27 and row 6. The fourth label line therefore lands on row 9, and the
  // blanks in front of a label are kept.
  CxeShowLabelLines(ctx_, 27, 6);
  VtScreen& s = screen();
  EXPECT_EQ(s.text(1), "");
  EXPECT_EQ(s.span(6, 27, 80).find("tolvane"), 17u);
  EXPECT_EQ(s.text(9).substr(26), std::string(cxe_string(st_->strings, STR_LABEL_4)));
}

TEST_F(ScreenTest, WithoutATerminalNothingIsWrittenAndNothingWaits) {
  start(25, 80, false);
  st_->desc.ScreenTitle(ctx_);
  st_->desc.ScreenRefresh(ctx_);
  st_->desc.ScreenStatus(ctx_);
  st_->desc.ScreenExitPrompt(ctx_);
  st_->desc.ScreenSignalStop(ctx_);
  CxeShowLabelLines(ctx_, 27, 6);
  // A waiting "y" would answer the exit question if it were asked. The unmoved clock and the zero
  // stop code show that it was not.
  type("y");
  EXPECT_EQ(CxeKeyDispatch(ctx_, CXE_KEY_F7), 0);
  EXPECT_EQ(CxClockNowUtc(), T0) << "the exit question did not wait";
  EXPECT_EQ(st_->stopCode.load(), 0);
  EXPECT_EQ(drain(), "");
}

}  // namespace
