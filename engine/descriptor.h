// The gateway descriptor: what a gateway program tells the engine about
// itself (strings file, sizes of its own blocks, option words) and the 59
// callback slots through which the engine calls it. The state holds a copy;
// every slot is called through that copy, so a slot replaced at run time
// takes effect at once.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"

struct CxeCtx;
struct CxeRestartRecord;

// Slot shapes. Slots answering a code answer a 16-bit result.
using CxeSlotCtx = QmRc (*)(CxeCtx* ctx);
using CxeSlotCtxVoid = void (*)(CxeCtx* ctx);
using CxeSlotTask = QmRc (*)(CxeCtx* ctx, uint16_t task_word, void* data);
using CxeSlotTask2 = QmRc (*)(CxeCtx* ctx, uint16_t task_word, void* data, void* data2);
using CxeSlotLogConfig = void (*)(CxeCtx* ctx, uint16_t level);
using CxeSlotBlock = QmRc (*)(void* block);
using CxeSlotSleep = void (*)(uint32_t ms);
using CxeSlotSpare = QmRc (*)();
using CxeSlotConfigInit = QmRc (*)(CxeCtx* ctx, void* config_block);
using CxeSlotConfigRecord = QmRc (*)(const QmfField* value, void* config_block);
using CxeSlotStatsLoad = void (*)(void* stats_block, uint16_t tag, uint16_t length, const void* value);
using CxeSlotStatsSave = void (*)(void* stats_block, unsigned char* write_pos, uint16_t* room);
using CxeSlotStatsFree = void (*)(void* stats_block);
using CxeSlotKey = QmRc (*)(CxeCtx* ctx, uint16_t key);
using CxeSlotPulseValue = int32_t (*)(CxeCtx* ctx);
using CxeSlotRequest = QmRc (*)(CxeCtx* ctx, QmfField** reply, int argc, char** argv, uint16_t level);
using CxeSlotPrefs = QmRc (*)(CxeCtx* ctx, int argc, char** argv, uint16_t level);
using CxeSlotParsePattern = QmRc (*)(CxeCtx* ctx, const char* pattern, void** stored_r);
using CxeSlotMatchPattern = QmRc (*)(CxeCtx* ctx, const char* address, const void* stored, int* match_r);

struct CxeDescriptor {
  const char* stringsFileName;
  uint32_t stringsFileId;
  uint32_t stringsMinStamp;
  uint16_t globalBlockSize;
  uint16_t threadBlockSize;
  uint16_t configBlockSize;
  uint16_t statsBlockSize;
  uint32_t useCorrelation;
  uint32_t countConversions;
  uint32_t notifyOnClose;
  uint32_t findRequests;
  uint32_t useAccessFile;
  uint32_t checkSenderAccess;
  uint32_t checkRuleGenerated;
  uint32_t checkMessageSize;
  uint32_t useCharMaps;
  uint32_t convertOutbound;
  uint32_t idleSleepMs;
  uint32_t acceptClass8;
  uint16_t corrBlockSize;
  uint32_t useProcessId;
  uint32_t pulseAlways;
  uint32_t useSnmp;
  uint32_t foreignTrapGate1;
  uint32_t foreignTrapGate2;
  uint32_t offerAri;
  char** argv;
  int argc;

  // Slots 1 to 59, in their fixed order.
  CxeSlotCtx ConvToQmm;                  // 1
  CxeSlotCtx ConvFromQmm;                // 2
  CxeSlotCtx ConvFromQmmDone;            // 3
  CxeSlotCtx ConvToQmmCheck;             // 4
  CxeSlotCtx AfterOptions;               // 5
  CxeSlotCtxVoid FinalTerm;              // 6
  CxeSlotCtx PreEveryInit;               // 7
  CxeSlotCtx EveryInit;                  // 8
  CxeSlotCtx EveryTerm;                  // 9
  CxeSlotCtx PostEveryTerm;              // 10
  CxeSlotCtx TaskBegin;                  // 11
  CxeSlotTask Task4111;                  // 12
  CxeSlotTask Task4112;                  // 13
  CxeSlotTask2 Task4114;                 // 14
  CxeSlotCtx TaskEnd;                    // 15
  CxeSlotCtx PreInit;                    // 16
  CxeSlotCtxVoid ScreenTitle;            // 17
  CxeSlotCtxVoid ScreenRepaint;          // 18
  CxeSlotCtxVoid ScreenUptime;           // 19
  CxeSlotCtxVoid ScreenStatus;           // 20
  CxeSlotCtxVoid ScreenExitPrompt;       // 21
  CxeSlotCtxVoid ScreenRefresh;          // 22
  CxeSlotCtxVoid ScreenStats;            // 23
  CxeSlotLogConfig LogConfig;            // 24
  CxeSlotCtx Reconfigured;               // 25
  CxeSlotBlock CtxInit;                  // 26
  CxeSlotBlock CtxTerm;                  // 27
  CxeSlotBlock GlobalInit;               // 28
  CxeSlotBlock GlobalTerm;               // 29
  CxeSlotSleep IdleSleep;                // 30
  CxeSlotSpare Spare1;                   // 31
  CxeSlotSpare Spare2;                   // 32
  CxeSlotSpare Spare3;                   // 33
  CxeSlotCtx MsgOpened;                  // 34
  CxeSlotCtx MsgDone;                    // 35
  CxeSlotCtx InboundBegin;               // 36
  CxeSlotCtx InboundEnd;                 // 37
  CxeSlotConfigInit ConfigInit;          // 38
  CxeSlotConfigRecord ConfigRecord;      // 39
  CxeSlotBlock ConfigFree;               // 40
  CxeSlotCtxVoid DayEnd;                 // 41
  CxeSlotCtx DayEndMaint;                // 42
  CxeSlotCtxVoid Tick1;                  // 43
  CxeSlotCtxVoid Tick2;                  // 44
  CxeSlotCtx ForeignLinkRetry;           // 45
  CxeSlotCtx HostLinkRetry;              // 46
  CxeSlotCtxVoid ScreenSignalStop;       // 47
  CxeSlotStatsLoad StatsLoad;            // 48
  CxeSlotStatsSave StatsSave;            // 49
  CxeSlotStatsFree StatsFree;            // 50
  CxeSlotKey SettingsKey;                // 51
  CxeSlotCtxVoid ShowHelp;               // 52
  CxeSlotPulseValue PulseValue1;         // 53
  CxeSlotPulseValue PulseValue2;         // 54
  CxeSlotRequest SendHelp;               // 55
  CxeSlotRequest SendAssist;             // 56
  CxeSlotPrefs SetPrefs;                 // 57
  CxeSlotParsePattern ParseAddrPattern;  // 58
  CxeSlotMatchPattern MatchAddrPattern;  // 59

  CxeRestartRecord* restartRecord;
};

// Zeroes the descriptor, sets the default words and an engine default in
// every slot; answers 0. Call it before setting anything else.
[[nodiscard]] QmRc CxeDescDefaults(CxeDescriptor* desc);

// Default of DayEndMaint: runs "CXMAINT.BAT" from the current directory
// through the command interpreter and waits for it; answers 0.
[[nodiscard]] QmRc CxeRunMaintenance(CxeCtx* ctx);

// The trivial defaults, one per shape; exposed so tests and gateway programs
// can tell a default slot from their own.
QmRc cxe_slot_zero(CxeCtx* ctx);
QmRc cxe_slot_zero_task(CxeCtx* ctx, uint16_t task_word, void* data);
QmRc cxe_slot_zero_task2(CxeCtx* ctx, uint16_t task_word, void* data, void* data2);
QmRc cxe_slot_zero_block(void* block);
QmRc cxe_slot_zero_spare();
QmRc cxe_slot_zero_config_init(CxeCtx* ctx, void* config_block);
QmRc cxe_slot_zero_config_record(const QmfField* value, void* config_block);
void cxe_slot_nothing(CxeCtx* ctx);
void cxe_slot_nothing_level(CxeCtx* ctx, uint16_t level);
void cxe_slot_nothing_stats_load(void* stats_block, uint16_t tag, uint16_t length, const void* value);
void cxe_slot_nothing_stats_free(void* stats_block);
void cxe_slot_stats_save_none(void* stats_block, unsigned char* write_pos, uint16_t* room);
QmRc cxe_slot_no_files(CxeCtx* ctx);
QmRc cxe_slot_foreign_link_down(CxeCtx* ctx);
QmRc cxe_slot_stop_restart(CxeCtx* ctx);
QmRc cxe_slot_general_error_key(CxeCtx* ctx, uint16_t key);
int32_t cxe_slot_minus_one(CxeCtx* ctx);
QmRc cxe_slot_patterns_unsupported(CxeCtx* ctx, const char* pattern, void** stored_r);
QmRc cxe_slot_match_unsupported(CxeCtx* ctx, const char* address, const void* stored, int* match_r);
