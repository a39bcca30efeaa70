// The descriptor's defaults: every word a value and every slot a routine, so
// the engine never has to test a slot for null.
#include "engine/descriptor.h"

#include <cstring>

#include "engine/console.h"
#include "engine/main.h"
#include "engine/result.h"
#include "hostmsg/requests.h"

// Fills a gateway descriptor with working defaults, so that a gateway program replaces just the
// slots it cares about. The small routines ignore their context and answer a fixed value or do
// nothing; slots of the same shape can share one, and the few with real work point at engine or
// host routines instead. CxeDescDefaults clears the block, sets the non-zero words and then fills
// the slots, so a gateway's own settings must come after it.
QmRc cxe_slot_zero(CxeCtx*) { return 0; }
QmRc cxe_slot_zero_task(CxeCtx*, uint16_t, void*) { return 0; }
QmRc cxe_slot_zero_task2(CxeCtx*, uint16_t, void*, void*) { return 0; }
QmRc cxe_slot_zero_block(void*) { return 0; }
QmRc cxe_slot_zero_spare() { return 0; }
QmRc cxe_slot_zero_config_init(CxeCtx*, void*) { return 0; }
QmRc cxe_slot_zero_config_record(const QmfField*, void*) { return 0; }
void cxe_slot_nothing(CxeCtx*) {}
void cxe_slot_nothing_level(CxeCtx*, uint16_t) {}
void cxe_slot_nothing_stats_load(void*, uint16_t, uint16_t, const void*) {}
void cxe_slot_nothing_stats_free(void*) {}
// Leaves the write buffer untouched and sets the count at room to 0; a null room is accepted.
void cxe_slot_stats_save_none(void*, unsigned char*, uint16_t* room) {
  if (room) *room = 0;
}
QmRc cxe_slot_no_files(CxeCtx*) { return CX_NO_FILES; }
QmRc cxe_slot_foreign_link_down(CxeCtx*) { return CX_FOREIGN_LINK_DOWN; }
QmRc cxe_slot_stop_restart(CxeCtx*) { return CXE_STOP_RESTART; }
QmRc cxe_slot_general_error_key(CxeCtx*, uint16_t) { return CX_GENERAL_ERROR; }
int32_t cxe_slot_minus_one(CxeCtx*) { return -1; }
// Leaves the stored pointer unwritten, so a caller must test the code before using it.
QmRc cxe_slot_patterns_unsupported(CxeCtx*, const char*, void**) { return CXE_AS_TASK_UNSUPPORTED; }
// The match flag is not written either; the code alone tells that no comparison took place.
QmRc cxe_slot_match_unsupported(CxeCtx*, const char*, const void*, int*) { return CXE_AS_TASK_UNSUPPORTED; }

QmRc CxeDescDefaults(CxeDescriptor* d) {
  // Must come first, as it wipes the whole block. Words not set below stay 0, among them the block
  // sizes, useAccessFile and offerAri, and the strings file name and restartRecord stay null.
  std::memset(d, 0, sizeof *d);
  d->useCorrelation = 1;
  d->countConversions = 1;
  d->notifyOnClose = 1;
  d->checkSenderAccess = 1;
  d->checkRuleGenerated = 1;
  d->checkMessageSize = 1;
  d->convertOutbound = 1;
  d->idleSleepMs = 89;
  d->acceptClass8 = 1;
  d->corrBlockSize = 2048;
  d->useProcessId = 1;
  d->pulseAlways = 1;
  d->useSnmp = 1;

  // A slot added to the structure needs a line here too, or it stays null from the clearing above.
  d->ConvToQmm = cxe_slot_no_files;
  d->ConvFromQmm = cxe_slot_no_files;
  d->ConvFromQmmDone = cxe_slot_no_files;
  d->ConvToQmmCheck = cxe_slot_no_files;
  d->AfterOptions = cxe_slot_zero;
  d->FinalTerm = cxe_slot_nothing;
  d->PreEveryInit = cxe_slot_zero;
  d->EveryInit = cxe_slot_zero;
  d->EveryTerm = cxe_slot_zero;
  d->PostEveryTerm = cxe_slot_zero;
  d->TaskBegin = cxe_slot_zero;
  d->Task4111 = cxe_slot_zero_task;
  d->Task4112 = cxe_slot_zero_task;
  d->Task4114 = cxe_slot_zero_task2;
  d->TaskEnd = cxe_slot_zero;
  d->PreInit = cxe_slot_zero;
  d->ScreenTitle = CxeScreenTitle;
  d->ScreenRepaint = CxeScreenRepaint;
  d->ScreenUptime = CxeScreenUptime;
  d->ScreenStatus = CxeScreenStatus;
  d->ScreenExitPrompt = CxeScreenExitPrompt;
  d->ScreenRefresh = CxeScreenRefresh;
  d->ScreenStats = CxeScreenStats;
  d->LogConfig = cxe_slot_nothing_level;
  d->Reconfigured = cxe_slot_zero;
  d->CtxInit = cxe_slot_zero_block;
  d->CtxTerm = cxe_slot_zero_block;
  d->GlobalInit = cxe_slot_zero_block;
  d->GlobalTerm = cxe_slot_zero_block;
  d->IdleSleep = CxeIdleSleep;
  d->Spare1 = cxe_slot_zero_spare;
  d->Spare2 = cxe_slot_zero_spare;
  d->Spare3 = cxe_slot_zero_spare;
  d->MsgOpened = cxe_slot_zero;
  d->MsgDone = cxe_slot_zero;
  d->InboundBegin = cxe_slot_zero;
  d->InboundEnd = cxe_slot_zero;
  d->ConfigInit = cxe_slot_zero_config_init;
  d->ConfigRecord = cxe_slot_zero_config_record;
  d->ConfigFree = cxe_slot_zero_block;
  d->DayEnd = cxe_slot_nothing;
  // Unlike DayEnd, this default does real work; a gateway that wants no maintenance run has to
  // replace it, for instance with cxe_slot_zero.
  d->DayEndMaint = CxeRunMaintenance;
  d->Tick1 = cxe_slot_nothing;
  d->Tick2 = cxe_slot_nothing;
  d->ForeignLinkRetry = cxe_slot_foreign_link_down;
  d->HostLinkRetry = cxe_slot_stop_restart;
  d->ScreenSignalStop = CxeScreenSignalStop;
  d->StatsLoad = cxe_slot_nothing_stats_load;
  d->StatsSave = cxe_slot_stats_save_none;
  d->StatsFree = cxe_slot_nothing_stats_free;
  d->SettingsKey = cxe_slot_general_error_key;
  d->ShowHelp = cxe_slot_nothing;
  // The default value is -1, so a real reading of 0 stays distinct from it.
  d->PulseValue1 = cxe_slot_minus_one;
  d->PulseValue2 = cxe_slot_minus_one;
  d->SendHelp = CxSendHelp;
  d->SendAssist = CxSendAssist;
  d->SetPrefs = CxSetPrefs;
  d->ParseAddrPattern = cxe_slot_patterns_unsupported;
  d->MatchAddrPattern = cxe_slot_match_unsupported;
  return 0;
}
