// The one policy module that maps what the mail exchangers answered to
// deliver, defer, retry or report. On every inbound pass the senders' pairs
// in "result" (a send file and its result file of replies) are settled: a
// clean delivery is deleted; temporary failures wait in "defer" (the whole
// file, or a new file of the recipients still to try) and come back when
// due; permanent failures go to the host sender as host statuses when the
// message is correlated, else to the Internet sender as a notice. Each
// recipient is reported once, and a kill at any moment loses nothing: the
// result file is deleted last, and a deferral's record is stored before its
// file moves into "defer".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct LineReader;

// Retry rule: every 20 minutes under an hour of age, then every 4 hours,
// final after 4 days.
constexpr uint32_t RETRY_SHORT_SECONDS = 1200;
constexpr uint32_t RETRY_LONG_SECONDS = 14400;
constexpr uint32_t RETRY_YOUNG_AGE = 3599;
constexpr uint32_t RETRY_FINAL_AGE = 345600;
// Attempts of a move into "defer" or "send" (position 10 "0", then "9" .. "2").
constexpr int RESULT_MOVE_ATTEMPTS = 9;
// Bytes of a deferred store record: the file name, NUL-padded.
constexpr uint32_t DEFER_RECORD_BYTES = 240;
// Records of files gone from "defer" that one pass drops besides its one file.
constexpr uint32_t DEFER_DROPS_PER_PASS = 100;
// Characters of a log line's send line or reply.
constexpr uint32_t RESULT_LOG_CUT = 127;
// The host line break that joins a failure text's two lines.
constexpr char FAILURE_JOIN = static_cast<char>(0xCC);

// The walk's dispositions.
enum : int {
  SETTLED = 0,        // delivered, or settled per recipient
  DEFER_WHOLE = 1,    // the whole file is tried again
  UNDELIVERABLE = 2,  // the whole message failed (with the failure text)
  NULL_SENDER = 3,    // failed, but its reverse path is empty: dropped unreported
};

// What ProcessErrors found.
struct SettleOutcome {
  int disposition = SETTLED;
  std::string failure;                // host text: send line, 0xCC, reply line
  std::vector<std::string> reported;  // recipients already reported (lower case)
};

// Processes the results waiting in "result": 0 (its answer is not used).
[[nodiscard]] QmRc checkForSentFiles(CxeCtx* ctx);
// Brings at most one due deferred file back into "send": 0 or a failure.
[[nodiscard]] QmRc checkForDeferedFiles(CxeCtx* ctx);
// Moves the send file (a path in "result") into "defer" under its lower-
// cased name, its record stored first, due at `retry`. 0 or the last
// failure (the file stays).
[[nodiscard]] QmRc deferAFile(CxeCtx* ctx, const char* send_path, uint32_t retry);
// The per-recipient walk over the send file and its replies (`retry` 0:
// temporary failures are final). Delivered recipients are done, temporarily
// failed ones go into a new file in "defer" (with a retry time), failed
// ones are reported unless the whole file is deferred. 0, CX_GENERAL_ERROR
// for a send file that ends before its QUIT line, or a failure.
[[nodiscard]] QmRc ProcessErrors(CxeCtx* ctx, const char* send_name, LineReader* send, LineReader* result,
                                 uint32_t retry, SettleOutcome* out);
// Reports every recipient of the send file not in `reported` as failed
// (with the failure text, or null), unless the reverse path is empty.
// 0, CX_GENERAL_ERROR for a send file that ends before QUIT, or a failure.
[[nodiscard]] QmRc BuildWholeMessageUndeliverable(CxeCtx* ctx, const char* send_name, LineReader* send,
                                                  const char* failure, const std::vector<std::string>& reported);
// GMT seconds of the next attempt for the send file of that name, or 0 when
// the message is too old. results_retry_time answers for a given clock.
uint32_t RetryTime(const char* name);
uint32_t results_retry_time(const char* name, int64_t now);
// 0 when every reply begins with "2" and the last with "221"; 1 otherwise;
// or the reader's failure.
[[nodiscard]] QmRc ReplyIsCleanDelivery(LineReader* result);
// The failure text of a pair: bytes below 0x20 or from 0x80 on become "?".
std::string results_failure_text(std::string_view send_line, std::string_view reply);
