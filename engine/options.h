// Options: switches from the command line and "@" start-up files, collected
// into one option text and parsed through switch tables; the option help;
// view names; self-restart; small memory copies the option code shares.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmmem.h"
#include "engine/strings.h"

struct CxeCtx;
struct CxeRestartRecord;

// Switch kinds besides "text of at most (kind & 0x7FFF) characters".
enum : uint16_t {
  CXE_SWITCH_FLAG = 0x7FFE,    // destination: 16-bit word set to 1
  CXE_SWITCH_NUMBER = 0x7FFF,  // destination: 16-bit word set to the value
  CXE_SWITCH_SECRET = 0x8000,  // bit on a text kind: value blanked with "*"
};

// One switch table entry; a table ends with an entry whose name is empty.
struct CxeSwitch {
  const char* name;
  void* destination;
  uint16_t kind;
};

// The state's optionCollector while options are collected.
struct CxeOptionCollector {
  const char* textSeparator;
  const char* sourceSeparator;
  const char* programPath;
  uint16_t fileDepth;
  uint32_t logged;  // 1 once a start-up file failure has been logged
  bool secretOpen;  // a quoted secret value runs on into the next token
};

// Option words of the state.
struct CxeOptionsState {
  char* optionText;    // all switch tokens joined by single blanks
  char* optionSource;  // the same with start-up files marked
  CxeOptionCollector* optionCollector;
  uint32_t singlePass;
  uint32_t hubMode;
  uint32_t groupMode;
  uint32_t ariAlways;
  uint32_t ariEnabled;
  uint32_t badMsgSend;
  uint32_t badMsgMove;  // default 1
  uint32_t noAcctOnQuit;
  char netUser[128];
  char netPassword[24];  // never logged in the clear
  char* mailView;
  char* apptView;
  char* taskView;
  char* noteView;
  char* phoneView;
  char processId[4];   // "000" by default
  uint32_t helpShown;  // the help was asked for: the process ends with 0
};

// Nesting limit of "@" start-up files.
constexpr int CXE_STARTUP_FILE_DEPTH = 5;

// Joins the arguments and "@" start-up files into optionText/optionSource:
// 0 or the first failure (logged once). Afterwards the values of the secret
// switches in argv are overwritten with "*" in place.
[[nodiscard]] QmRc CxeCollectOptions(CxeCtx* ctx, int argc, char** argv);
// Splits a text into tokens and takes them in: 0 or a failure.
[[nodiscard]] QmRc CxeScanOptionText(CxeCtx* ctx, const char* text);
// Appends separator and text (length bytes) to *block, NUL-ended: 0 or
// CXE_OUT_OF_MEMORY; *block stays valid on failure.
[[nodiscard]] QmRc CxeAppendOption(char** block, const char* separator, const char* text, size_t length);
// 0, CXE_NOT_FOUND, CXE_FILE_ERROR or a file-layer result.
[[nodiscard]] QmRc CxeReadStartupFile(CxeCtx* ctx, const char* file_name);
// The number of switches recognised; one given without a value is counted
// and leaves its destination alone, as does a number that is not 0-32767.
// Masked values are overwritten with "*" in option_text. A text value cut to
// its limit ends on a character boundary of language `type` (the strings
// table's language; other languages cut by bytes).
[[nodiscard]] int CxeParseSwitches(const CxeSwitch* table, char* option_text, int32_t type = CXE_LANG_NONE);
// The engine's own switches: 0 or one of the CX_BAD_... results.
[[nodiscard]] QmRc CxeParseOptions(CxeCtx* ctx);
// Prints the option help to standard output.
void CxeShowHelp(CxeCtx* ctx);
// 0 or CX_OUT_OF_MEMORY; an empty value changes nothing; the field owns a
// new 65-byte block.
[[nodiscard]] QmRc CxeSetViewName(const char* value, char** field);
// Executes the program again (same process) when the record allows it; the
// record's secretOptions reach the new instance through a private start-up
// file, never its command line. Returns only when no restart happened.
void CxeRestart(int* argc, char** argv, const CxeRestartRecord* record);
// True when the record asks for a restart: restart wanted, and a stop code
// other than a normal, console, signal or lost-home stop.
bool cxe_restart_allowed(const CxeRestartRecord* record);
// Copy of a whole block: 0 or 0x8101; null source gives a null handle.
[[nodiscard]] QmRc CxeMemDup(void** address_r, QmHandle* handle_r, const void* source);
// Copy of all `length` bytes into a new block: 0 or 0x8101.
[[nodiscard]] QmRc CxeMemCopyAlloc(void** address_r, QmHandle* handle_r, const void* source, uint32_t length);
