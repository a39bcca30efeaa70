// The descriptor's defaults: the words a gateway program relies on when it
// sets nothing, and the slot answers that make an unchanged program a
// gateway that never converts.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/descriptor.h"
#include "engine/main.h"
#include "engine/result.h"
#include "hostmsg/requests.h"

namespace {

// Checks the values CxeDescDefaults writes and the answers of the slots it installs. Each test
// starts from defaults(), which fills the descriptor with 0xA5 first, so a word the routine
// skipped would read 0xA5A5A5A5 instead of its expected value. One test compares the plain words,
// one walks the slot area as raw pointers, and one calls slots or compares them by address. No
// gateway state is built: the slots called here get a null context and must answer without reading
// through it.
CxeDescriptor defaults() {
  CxeDescriptor d;
  std::memset(&d, 0xA5, sizeof d);  // every byte must be set by the defaults
  EXPECT_EQ(CxeDescDefaults(&d), 0);
  return d;
}

TEST(DescriptorDefaults, Words) {
  const CxeDescriptor d = defaults();
  struct Row {
    const char* name;
    uint32_t got, want;
  } rows[] = {
      {"stringsFileId", d.stringsFileId, 0},
      {"stringsMinStamp", d.stringsMinStamp, 0},
      {"globalBlockSize", d.globalBlockSize, 0},
      {"threadBlockSize", d.threadBlockSize, 0},
      {"configBlockSize", d.configBlockSize, 0},
      {"statsBlockSize", d.statsBlockSize, 0},
      {"useCorrelation", d.useCorrelation, 1},
      {"countConversions", d.countConversions, 1},
      {"notifyOnClose", d.notifyOnClose, 1},
      {"findRequests", d.findRequests, 0},
      {"useAccessFile", d.useAccessFile, 0},
      {"checkSenderAccess", d.checkSenderAccess, 1},
      {"checkRuleGenerated", d.checkRuleGenerated, 1},
      {"checkMessageSize", d.checkMessageSize, 1},
      {"useCharMaps", d.useCharMaps, 0},
      {"convertOutbound", d.convertOutbound, 1},
      {"idleSleepMs", d.idleSleepMs, 89},
      {"acceptClass8", d.acceptClass8, 1},
      {"corrBlockSize", d.corrBlockSize, 2048},
      {"useProcessId", d.useProcessId, 1},
      {"pulseAlways", d.pulseAlways, 1},
      {"useSnmp", d.useSnmp, 1},
      {"foreignTrapGate1", d.foreignTrapGate1, 0},
      {"foreignTrapGate2", d.foreignTrapGate2, 0},
      {"offerAri", d.offerAri, 0},
      {"argc", static_cast<uint32_t>(d.argc), 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
  EXPECT_EQ(d.stringsFileName, nullptr);
  EXPECT_EQ(d.argv, nullptr);
  EXPECT_EQ(d.restartRecord, nullptr);
}

TEST(DescriptorDefaults, EverySlotIsSet) {
  const CxeDescriptor d = defaults();
  // The slots lie between argc and restartRecord, one pointer each.
  const char* first = reinterpret_cast<const char*>(&d.ConvToQmm);
  const char* end = reinterpret_cast<const char*>(&d.restartRecord);
  // Both ends are member addresses, so the count guards the layout: a slot added or removed
  // between them changes 59, and this number must change with it.
  ASSERT_EQ((end - first) / sizeof(void*), 59u);
  for (const char* p = first; p < end; p += sizeof(void*)) {
    void* slot;
    // The slots have different signatures, so the bytes are copied into a void* instead of being
    // read through one function type.
    std::memcpy(&slot, p, sizeof slot);
    EXPECT_NE(slot, nullptr) << "slot " << (p - first) / sizeof(void*) + 1;
  }
}

TEST(DescriptorDefaults, SlotAnswers) {
  CxeDescriptor d = defaults();
  // An unchanged program never converts, and the first host-link retry
  // stops the loop with a restart.
  EXPECT_EQ(d.ConvToQmm(nullptr), CX_NO_FILES);
  EXPECT_EQ(d.ConvFromQmm(nullptr), CX_NO_FILES);
  EXPECT_EQ(d.ConvFromQmmDone(nullptr), CX_NO_FILES);
  EXPECT_EQ(d.ConvToQmmCheck(nullptr), CX_NO_FILES);
  EXPECT_EQ(d.ForeignLinkRetry(nullptr), CX_FOREIGN_LINK_DOWN);
  EXPECT_EQ(d.HostLinkRetry(nullptr), CXE_STOP_RESTART);
  EXPECT_EQ(d.SettingsKey(nullptr, 0xFF43), CX_GENERAL_ERROR);
  EXPECT_EQ(d.PulseValue1(nullptr), -1);
  EXPECT_EQ(d.PulseValue2(nullptr), -1);
  EXPECT_EQ(d.ParseAddrPattern(nullptr, "*.example.com", nullptr), CXE_AS_TASK_UNSUPPORTED);
  // Starting at 7 shows that the unsupported answer leaves the output alone; a slot that wrote 0
  // or 1 would fail the check below.
  int match = 7;
  EXPECT_EQ(d.MatchAddrPattern(nullptr, "a@b", nullptr, &match), CXE_AS_TASK_UNSUPPORTED);
  EXPECT_EQ(match, 7);
  // The braced list must deduce a single pointer type, so only slots of this one signature can
  // join it.
  for (auto slot : {d.AfterOptions, d.PreEveryInit, d.EveryInit, d.EveryTerm, d.PostEveryTerm, d.TaskBegin,
                    d.TaskEnd, d.PreInit, d.Reconfigured, d.MsgOpened, d.MsgDone, d.InboundBegin, d.InboundEnd})
    EXPECT_EQ(slot(nullptr), 0);
  // The default turns room from 900 into 0 and leaves pos[0] at 1, so it claims no bytes and
  // writes none at the start.
  uint16_t room = 900;
  unsigned char pos[4] = {1, 2, 3, 4};
  d.StatsSave(nullptr, pos, &room);
  EXPECT_EQ(room, 0);
  EXPECT_EQ(pos[0], 1);
  // These slots are compared by address, so none of the engine routines runs here.
  EXPECT_EQ(d.IdleSleep, &CxeIdleSleep);
  EXPECT_EQ(d.DayEndMaint, &CxeRunMaintenance);
  EXPECT_EQ(d.SendHelp, &CxSendHelp);
  EXPECT_EQ(d.SendAssist, &CxSendAssist);
  EXPECT_EQ(d.SetPrefs, &CxSetPrefs);
}

}  // namespace
