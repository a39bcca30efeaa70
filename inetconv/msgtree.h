// The Internet message tree: a received or rendered message parsed into a
// record tree of its parts (offsets of header start, body start and part
// end, line counts, one node per header value) for the IMAP4 server, and
// the same parse in host mode, which makes the context's host message.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/ged.h"
#include "cxenv1a/qmf.h"
#include "inetconv/headers.h"

struct CxeCtx;

// The block size of a tree's pool.
constexpr size_t MESSAGE_TREE_BLOCK = 2048;

// The caller's tree: empty (flag 0, root null) until a parse fills it.
struct MessageTree {
  GedPool* pool;
  uint32_t initialised;
  GedNode* root;
};

// The tags of the structural nodes, in this order.
struct MessageTreeTags {
  uint32_t container;
  uint32_t firstChild;
  uint32_t headerStart;
  uint32_t bodyStart;
  uint32_t partEnd;
  uint32_t lineCount;
};

// With a header table: tree mode, the tree into `tree`. Without: host
// mode, the message becomes the context's current host message (every
// attachment path made full). A memory text (length bytes, written to while
// parsed) is used in place of the file. 0 or an error; a failed parse frees
// the tree begun.
[[nodiscard]] QmRc ConvertInternetMessage(CxeCtx* ctx, MessageTree* tree, const char* path, char* text,
                                          uint32_t length, const HeaderRow* table, const MessageTreeTags* tags);
// The parse itself. 0 or an error.
[[nodiscard]] QmRc ProcessInternetMessage(CxeCtx* ctx, MessageTree* tree, const char* path, char* text,
                                          uint32_t length, const HeaderRow* table, const MessageTreeTags* tags);
// Frees the pool when it was prepared and empties the tree. 0.
[[nodiscard]] QmRc FreeMessageTree(CxeCtx* ctx, MessageTree* tree);

// The first node with the tag among node and its later siblings, or null.
// With *cont already set the search starts after node; every call sets it,
// so calls with the node last found walk all nodes of one tag.
GedNode* FindSiblingByTag(GedNode* node, uint32_t tag, int* cont);

// Nodes appended as the last sibling of *chain (or made its head).
[[nodiscard]] QmRc AddTreeNumber(PartRecord* record, GedNode** chain, uint32_t tag, uint32_t number);
[[nodiscard]] QmRc AddTreeText(PartRecord* record, GedNode** chain, uint32_t tag, const char* block,
                               const char* text);
// The part-end node at the reader's offset less back bytes. 0 or an error.
[[nodiscard]] QmRc AddPartEndNode(PartRecord* record, uint32_t back = 0);

// Every attachment of the record (nested messages walked too) gets full
// paths for its work files. 0, 0x8101 or a path error.
[[nodiscard]] QmRc FinalizeAttachmentPaths(CxeCtx* ctx, QmfField* record);
// A work-file name (freed and cleared) becomes a full path in a new block.
// Nothing without a name. 0, 0x8101 or 0x5828 (no work directory).
[[nodiscard]] QmRc AttachmentPathFromWork(CxeCtx* ctx, char** work_name, char** path);

// Tree mode of the header step: the header-start node, one node per header
// value by its group, the body-start node; the MIME facts the body walk
// needs. 0 or an error.
[[nodiscard]] QmRc TreeHeaders(CxeCtx* ctx, PartRecord* record);
// The structural nodes of a part entered (container and first child,
// which becomes the part's chain) and of a part left (part end, lines).
[[nodiscard]] QmRc tree_enter_part(PartRecord* record);
[[nodiscard]] QmRc tree_leave_part(PartRecord* record, uint32_t back, int32_t lines_back);
