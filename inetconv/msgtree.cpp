// The message tree's nodes and the parse of a whole message, in tree mode
// or in host mode; full paths for the attachments of a parsed message.
#include "inetconv/msgtree.h"

#include <cstring>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/msgfile.h"
#include "inetconv/agent.h"
#include "inetconv/body.h"
#include "inetconv/body_private.h"
#include "inetconv/textstream.h"

namespace {

// Turns a received message, read from a file or from memory, into either a tree of nodes or the
// context's current host message; a non-null header table selects the tree. ConvertInternetMessage
// prepares the pool, runs ProcessInternetMessage and clears the tree again on failure. One
// PartRecord carries the reader, the pool, the tags and the current chain through the header step
// and the body walk. The node helpers add at the end of that chain, so nodes stand in the order
// they are made. In host mode the attachments' work-file names become full paths last.
constexpr const char* TAG = "SmtpRecv";
constexpr uint16_t OPEN_READ = 0x102;

const MessageTreeTags* tags_of(const PartRecord* rec) {
  return static_cast<const MessageTreeTags*>(rec->treeTags);
}

// Walks the siblings to the end on each call, so *chain stays the head of the list and is written
// only when the list was empty.
QmRc append(PartRecord* rec, GedNode** chain, GedNode* node) {
  (void)rec;
  if (!*chain) {
    *chain = node;
    return 0;
  }
  GedNode* last = *chain;
  while (GedNode* next = GedSib(last)) last = next;
  return GedSibGraft(last, node, GED_GRAFT_NEXT_SIB);
}

GedNode* new_node(PartRecord* rec, uint32_t tag) {
  return GedNodeCreate(static_cast<GedPool*>(rec->treePool), static_cast<uint16_t>(tag));
}

// Gives the address of treeChain, not its value, so that append can set the head of an empty chain
// in the record itself.
GedNode** chain_of(PartRecord* rec) { return reinterpret_cast<GedNode**>(&rec->treeChain); }

}  // namespace

QmRc AddTreeNumber(PartRecord* rec, GedNode** chain, uint32_t tag, uint32_t number) {
  GedNode* n = new_node(rec, tag);
  if (!n) return QM_NO_MEMORY;
  if (QmRc rc = GedUNumToBcd(n, number)) return rc;
  return append(rec, chain, n);
}

QmRc AddTreeText(PartRecord* rec, GedNode** chain, uint32_t tag, const char* block, const char* text) {
  // block wins over text when both are given. With neither, the node is still made and holds an
  // empty value.
  const char* t = block ? block : text;
  GedNode* n = new_node(rec, tag);
  if (!n) return QM_NO_MEMORY;
  if (QmRc rc = GedPutBINARY(n, t ? t : "", t ? std::strlen(t) : 0)) return rc;
  return append(rec, chain, n);
}

QmRc AddPartEndNode(PartRecord* rec, uint32_t back) {
  // Signed arithmetic lets the clamp catch a back count larger than the offset: offset 10 less 12
  // is -2 and is stored as 0.
  const int32_t at = body_offset(rec->reader) - static_cast<int32_t>(back);
  return AddTreeNumber(rec, chain_of(rec), tags_of(rec)->partEnd, static_cast<uint32_t>(at < 0 ? 0 : at));
}

QmRc tree_enter_part(PartRecord* rec) {
  GedNode* container = new_node(rec, tags_of(rec)->container);
  GedNode* child = new_node(rec, tags_of(rec)->firstChild);
  if (!container || !child) return QM_NO_MEMORY;
  if (QmRc rc = append(rec, chain_of(rec), container)) return rc;
  if (QmRc rc = GedChildGraft(container, child, GED_GRAFT_LAST_CHILD)) return rc;
  // From here on new nodes become siblings of child and so lie inside the container.
  // tree_leave_part adds its nodes to this chain and does not move it back out.
  rec->treeChain = child;
  return 0;
}

QmRc tree_leave_part(PartRecord* rec, uint32_t back, int32_t lines_back) {
  if (QmRc rc = AddPartEndNode(rec, back)) return rc;
  // bodyLineCount was taken where the body starts, so only body lines count: 40 lines read, 1 line
  // back and a body start at 12 give 27.
  const int32_t lines = rec->reader->lineCount - lines_back - rec->bodyLineCount;
  return AddTreeNumber(rec, chain_of(rec), tags_of(rec)->lineCount, static_cast<uint32_t>(lines < 0 ? 0 : lines));
}

GedNode* FindSiblingByTag(GedNode* node, uint32_t tag, int* cont) {
  GedNode* n = node;
  if (cont && *cont && n) n = GedSib(n);
  if (cont) *cont = 1;
  for (; n; n = GedSib(n))
    if (GedTag(n) == tag) return n;
  return nullptr;
}

QmRc FreeMessageTree(CxeCtx* /*ctx*/, MessageTree* tree) {
  // The nodes were made in the pool, so root is cleared along with it. With the flag at 0, a
  // second call frees nothing.
  if (tree->initialised) GedPoolFree(&tree->pool);
  tree->pool = nullptr;
  tree->initialised = 0;
  tree->root = nullptr;
  return 0;
}

// ---- attachment paths ----

QmRc AttachmentPathFromWork(CxeCtx* ctx, char** work_name, char** path) {
  if (!*work_name) return 0;
  char dir[QMIO_PATH_MAX];
  if (CxeGetWorkDir(ctx, dir) != 0) return CXE_OUT_OF_MEMORY;
  auto* block = static_cast<char*>(_QmmmAlloc(QMIO_PATH_MAX));
  if (!block) return QM_NO_MEMORY;
  // Until the new path is complete, the caller's name and old path stay untouched, so a failure
  // here loses neither.
  if (QmRc rc = QmioPathModify(block, dir, nullptr, *work_name)) {
    _QmmmFree(block);
    return rc;
  }
  // For fork2_file both arguments are the same pointer. Clearing *work_name straight after the
  // free makes *path null as well, so the old block is not freed twice and the new path is what
  // remains.
  _QmmmFree(*work_name);
  *work_name = nullptr;
  _QmmmFree(*path);
  *path = block;
  return 0;
}

QmRc FinalizeAttachmentPaths(CxeCtx* ctx, QmfField* record) {
  for (QmfField* f = record; f && f->id != QMF_END; ++f) {
    if (f->id != CXE_FLD_ATT_FIRST && f->id != CXE_FLD_ATT_FILE && f->id != CXE_FLD_ATT_NESTED &&
        f->id != CXE_FLD_ATT_NESTED2)
      continue;
    // A field of the right id may still hold no attachment object; the cast below relies on this
    // test.
    if (f->vkind != QMF_OBJECT || !f->value.p) continue;
    auto* a = static_cast<CxeAttachment*>(const_cast<void*>(f->value.p));
    if (f->id == CXE_FLD_ATT_NESTED || f->id == CXE_FLD_ATT_NESTED2) {
      if (QmRc rc = FinalizeAttachmentPaths(ctx, a->nested)) return rc;
      continue;
    }
    if (QmRc rc = AttachmentPathFromWork(ctx, &a->data_file, &a->source_path)) return rc;
    // The result replaces the name in place, so fork2_file stays set. A second run over the same
    // record would treat the full path as a work name, so run this once per record.
    if (QmRc rc = AttachmentPathFromWork(ctx, &a->fork2_file, &a->fork2_file)) return rc;
  }
  return 0;
}

// ---- the parse ----

QmRc ProcessInternetMessage(CxeCtx* ctx, MessageTree* tree, const char* path, char* text, uint32_t length,
                            const HeaderRow* table, const MessageTreeTags* tags) {
  CxeTraceEnter(ctx, TAG, "ProcessInternetMessage");
  (void)CxePulse(ctx);  // the stop code is the engine's to act on
  AgentThreadBlock* t = agent_thread(ctx);
  t->receivedSize = length;
  const bool tree_mode = table != nullptr;
  // Only host mode looks users up.
  QmRc rc = tree_mode ? 0 : CxeOpenAddressBook(ctx);
  if (rc) {
    CxeTraceExit(ctx, TAG, "ProcessInternetMessage", rc);
    return rc;
  }
  CxeAddr collector;
  CxeAddrInit(&collector);
  // The thread block and the context outlive one message. What an earlier one left is cleared
  // here; ConvertInternetMessage later takes a non-null ctx->msg.message as this parse's result.
  _QmmemFree(&t->noticeText);
  t->relayRefused = 0;
  ctx->msg.message = nullptr;
  t->accounting = AgentAcctDest{};
  PartRecord rec{};
  if (tree_mode) {
    rec.headerTable = table;
    rec.treeTags = tags;
    rec.treePool = tree ? tree->pool : nullptr;
    rec.treeMode = 1;
  } else {
    rec.headerTable = MimeHeaderTable;
    rec.hostMode = 1;
  }
  LineReader reader{};
  QmioFile file{};
  rec.reader = &reader;
  rec.collector = &collector;
  InitPartRecord(&rec);
  bool opened = false;
  if (!text) {
    rc = _QmioOpen(path, OPEN_READ, &file, 0);
    opened = rc == 0;
    rec.file = &file;
  }
  bool reader_made = false;
  if (!rc) {
    rc = LineReaderInit(&reader, text ? nullptr : &file, text, length);
    // Kept apart from rc because a later step can fail while the reader still has to be freed. A
    // success without a buffer counts as out of memory.
    reader_made = rc == 0 && reader.buffer;
    if (!rc && !reader_made) rc = QM_NO_MEMORY;
    if (reader_made) reader.current = reader.buffer;
  }
  if (!rc && !tree_mode) rc = CxeStartBody(ctx);
  if (!rc) rc = tree_mode ? TreeHeaders(ctx, &rec) : ProcessHeaders(ctx, &rec);
  if (!rc) rc = ProcessData(ctx, &rec);
  // The outermost part is closed here, after the walk, with its end at the reader's final offset.
  if (!rc && tree_mode) rc = tree_leave_part(&rec, 0, 0);
  (void)CxePulse(ctx);  // the stop code is the engine's to act on
  if (reader_made) LineReaderFree(&reader);
  if (tree && tree_mode) tree->root = static_cast<GedNode*>(rec.treeChain);
  FreePartRecord(&rec);
  CxeAddrFree(&collector);
  if (opened) (void)QmioClose(&file);  // read only
  CxeTraceExit(ctx, TAG, "ProcessInternetMessage", rc);
  return rc;
}

QmRc ConvertInternetMessage(CxeCtx* ctx, MessageTree* tree, const char* path, char* text, uint32_t length,
                            const HeaderRow* table, const MessageTreeTags* tags) {
  if (table) {
    if (!tree || !tags) return CXE_PARM_ERROR;
    if (QmRc rc = GedPoolInit(&tree->pool, MESSAGE_TREE_BLOCK)) return rc;
    // Set only after the pool was prepared, since FreeMessageTree frees the pool on the strength
    // of this flag.
    tree->initialised = 1;
    tree->root = nullptr;
  }
  QmRc rc = ProcessInternetMessage(ctx, tree, path, text, length, table, tags);
  if (!rc && !table && ctx->msg.message) rc = FinalizeAttachmentPaths(ctx, ctx->msg.message);
  // This also runs in host mode when a tree was passed, so its initialised flag must hold a valid
  // value even there.
  if (rc && tree) (void)FreeMessageTree(ctx, tree);  // always 0
  return rc;
}
