// Outbound conversion: a host message to Internet recipients becomes send
// files. The sender and every recipient get their Internet addresses and
// pass the access-control database; the recipients are sorted into groups by
// MIME choice and destination host, and each group becomes one send file.
// Nothing of a message leaves before all of it is converted: the files are
// completed under their "x" names and published together at the end.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmlist.h"

struct CxeCtx;
struct CxeAddr;
struct AccessCheck;

// One recipient. The list stores the 8-byte head, the address with its NUL
// and, after it, the address's route form with its NUL (the sort key).
struct RecipientEntry {
  uint16_t destination;
  uint16_t user;
  uint8_t deliver;  // 1: routed through this gateway (RCPT TO and a status)
  uint8_t type;     // 1 To, 2 Cc
  uint8_t mime;
  uint8_t spare;
  char address[256];
  char route[256];
};
constexpr uint32_t RECIPIENT_HEAD = 8;
constexpr uint32_t RECIPIENT_LIST_HEADER = 28;
// Entries of one send file.
constexpr uint32_t RECIPIENT_GROUP_MAX = 100;
// Entries collected before the send files of what is there are written.
constexpr uint32_t RECIPIENT_FLUSH_AT = 2000;
// Longest destination host.
constexpr uint32_t RECIPIENT_HOST_MAX = 63;

// The list's order: MIME flag, then the route form, ASCII case folded.
// QM_CMP_LESS, QM_CMP_EQUAL or QM_CMP_GREATER.
QmRc CompareRecipients(void* context, const void* a, const void* b);
// 1 when both entries have the same MIME flag and first hop.
int SameDestination(const RecipientEntry* a, const RecipientEntry* b);
// The stored length of an entry.
uint32_t recipient_entry_size(const RecipientEntry* entry);
// Inserts the entry; an equal entry already listed is replaced when the new
// one is deliverable, else the new one is dropped. 0 or 0x8101.
[[nodiscard]] QmRc recipient_list_insert(QmdlList* list, const RecipientEntry* entry);

// Walks the groups of a sorted list.
struct RecipientCursor {
  QmdlList* list;
  uint32_t position;    // of the element last copied out
  uint32_t groupStart;  // position where the current group began
  uint32_t left;        // entries the group may still take
  uint32_t groupEnd;    // one past the last position taken into the group
};
// Each copies the element into *entry; CX_NO_MORE at the end of the group
// (Next) or of the list (First, NextGroup).
[[nodiscard]] QmRc RecipientCursorFirst(RecipientCursor* cursor, QmdlList* list, RecipientEntry* entry);
[[nodiscard]] QmRc RecipientCursorCopy(RecipientCursor* cursor, RecipientEntry* entry);
[[nodiscard]] QmRc RecipientCursorNext(RecipientCursor* cursor, RecipientEntry* entry);
[[nodiscard]] QmRc RecipientCursorNextGroup(RecipientCursor* cursor, RecipientEntry* entry);
void RecipientCursorFree(RecipientCursor* cursor);

// The send files of one host message, completed but not yet published.
struct OutboundFile {
  std::string name;  // its "x" name
  std::string path;
  uint32_t size;
};
struct OutboundFiles {
  std::vector<OutboundFile> files;
};

// Slot ConvFromQmm (declared in inetconv/entry.h): always 0; a failure
// deletes the message's files and defers the message.
// The send files of every group of the list that holds a deliverable entry,
// completed and added to `files`. 0 or the first failure.
[[nodiscard]] QmRc BuildSMTPMessage(CxeCtx* ctx, QmdlList* list, const char* sender, uint32_t large,
                                    OutboundFiles* files);
// The sender's Internet address (a new 256-byte block, or null) and, when
// asked for, the access check of the sending user. 0 or a failure.
[[nodiscard]] QmRc ConvertSender(CxeCtx* ctx, char** sender_r, AccessCheck** access_r);
// The MIME choice of one recipient: "fdmime"/"fd822", the domain link's
// switches, then the "mime" switch. 0.
[[nodiscard]] QmRc RecipientMimeChoice(CxeCtx* ctx, const CxeAddr* addr, uint16_t* mime_r);
// The first hop of an entry's route form into host (64 bytes): 0, or
// CX_UNDELIVERABLE when it is longer than 63 characters.
[[nodiscard]] QmRc recipient_first_hop(const RecipientEntry* entry, char* host);
