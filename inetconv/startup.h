// Start-up and shutdown of the Internet side: the program's switches into
// its global record, the spool tree, the deferred store, the configuration
// files of the gateway directory, the access-control database and the
// Internet services; their undo at shutdown and at every re-configuration;
// the program's set-file items and the postmaster address.
#pragma once
#include <cstdint>
#include <string_view>

#include "cxenv1a/codes.h"
#include "engine/options.h"

struct CxeCtx;
struct AgentRecord;

// The configuration files of the gateway directory.
inline constexpr const char* FRGNAMES_FILE = "frgnames.cfg";
inline constexpr const char* PREAMBLE_FILE = "preamble.txt";
inline constexpr const char* ACCESS_DB_FILE = "CXAC.DB";
// The longest primary Internet domain.
constexpr uint32_t INTERNET_DOMAIN_MAX = 128;
// The longest preamble, without its NUL.
constexpr uint32_t PREAMBLE_MAX = 1023;
// The "wrap" default and upper bound.
constexpr uint16_t WRAP_MAX = 512;
// Set-file tags of the three spool thresholds.
enum : uint16_t { AGENT_SET_SEND = 1, AGENT_SET_RECEIVE = 2, AGENT_SET_DEFER = 3 };
// Bytes the program's set-file items take.
constexpr uint16_t AGENT_SET_BYTES = 24;

// Slot EveryInit: everything above, in order. 0 or the failure, after which
// it has already undone what it did (CxEveryTerm).
[[nodiscard]] QmRc CxEveryInit(CxeCtx* ctx);
// Slot EveryTerm: stops the services, closes the database and frees every
// resource of the record, leaving its fields empty; the option fields stay.
// Answers 0.
QmRc CxEveryTerm(CxeCtx* ctx);
// Slot PostEveryTerm: frees the home directory text. Answers 0.
QmRc PostEveryTerm(CxeCtx* ctx);
// Slot StatsLoad: tags 1-3 set the spool thresholds; others are ignored.
void StatsLoad(void* stats_block, uint16_t tag, uint16_t length, const void* value);
// Slot StatsSave: writes items 1-3 when *room holds their 24 bytes; *room
// comes back as the bytes written (24, or 0).
void StatsSave(void* stats_block, unsigned char* write_pos, uint16_t* room);
// The postmaster address of the record: 0 or the address routine's code.
[[nodiscard]] QmRc PostmasterAddress(CxeCtx* ctx);

// The program's switches as parsed, before their stored forms are made.
struct AgentOptionTexts {
  char home[241];
  char aql[9];
  char fnsl[9];
  char fdmime[81];
  char fd822[81];
  char latin1[21];
  char eightBit[21];
  char ipa[41];
  uint16_t wrap;
};
// Parses the option text (null: none) into the record's option fields and
// texts; the defaults apply first. 0 or 0x8101. Exposed for tests.
[[nodiscard]] QmRc agent_parse_options(CxeCtx* ctx, AgentRecord* a, char* option_text, AgentOptionTexts* t);
// Splits an "fdmime" or "fd822" text into at most four host 16-bit domain
// and post-office pairs; an entry without an inner "." gets default_po.
// 0 or 0x8101 (what was made stays, to be freed with the record).
[[nodiscard]] QmRc agent_split_domains(const char* text, const char* default_po, uint16_t** domains,
                                       uint16_t** post_offices);

// Reads "frgnames.cfg" of the directory: 0 with the names (0x8209: no file),
// 0x61FF for a first name that is too long (logged), or 0x8101.
[[nodiscard]] QmRc agent_read_foreign_names(CxeCtx* ctx, const char* directory);
// Reads "preamble.txt" of the directory into the record: 0, 0x8209 or 0x8101.
[[nodiscard]] QmRc agent_read_preamble(CxeCtx* ctx, const char* directory);
