// The body text of a message being composed, read once from the host
// message and kept for the passes that read it again: the empty test, the
// charset measure and the encoding. A kept text is given back in the pieces
// it was read in, so each pass sees what a read of its own would give.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"
#include "engine/stages.h"

struct CxeCtx;

// Longest body text kept; a longer one is read again by each pass.
constexpr size_t BODY_TEXT_MAX = 1u << 20;
// Room of each read, the buffer of the passes' first stage.
constexpr uint16_t BODY_TEXT_PIECE = 4096;

enum : uint32_t { BODY_TEXT_UNREAD = 0, BODY_TEXT_KEPT = 1, BODY_TEXT_NOT_KEPT = 2 };

struct BodyText {
  QmfField* record = nullptr;  // whose body
  uint32_t state = BODY_TEXT_UNREAD;
  std::string bytes;
  std::vector<uint16_t> pieces;  // lengths of the reads, in order
  // Where a replay stands.
  size_t piece = 0;
  size_t offset = 0;
  size_t at = 0;
};

// The composition of a record keeps its body text in the thread block while
// it runs; the one of an enclosing message comes back. A scope for a record
// whose text the thread block keeps already uses that one: the send files of
// one conversion read the body once.
class BodyTextScope {
 public:
  BodyTextScope(CxeCtx* ctx, QmfField* record);
  ~BodyTextScope();
  BodyTextScope(const BodyTextScope&) = delete;
  BodyTextScope& operator=(const BodyTextScope&) = delete;

 private:
  CxeCtx* ctx_;
  void* saved_;
  BodyText text_;
};

// The kept body text of the record (read at the first call), or null when
// no composition keeps one, the record is another's, or the text could not
// be kept (too long, or a read failed: a fresh read then answers the failure).
BodyText* body_text_of(CxeCtx* ctx, QmfField* record);

// Source over a kept text from its start, in the pieces it was read in;
// handler data: the BodyText.
[[nodiscard]] QmRc BodyTextSource(const unsigned char* src, uint16_t* available, unsigned char* dst,
                                  uint16_t* room, CxeStage* stage);
