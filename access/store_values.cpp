// Text values of the store in the three host text kinds, and the building of
// record trees.
#include <cstring>

#include "access/store.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// A bad kind comes back as CX_PARM_ERROR from copying and converting, but as CX_GENERAL_ERROR from
// storing and reading.
bool value_kind_ok(uint8_t kind) {
  return kind == CXAC_KIND_HOST8 || kind == CXAC_KIND_HOST16 || kind == CXAC_KIND_NATIVE;
}

// Grafts node after *prev_io (as the first child when *prev_io is the root).
QmRc value_graft(GedNode* node, GedNode** prev_io) {
  GedNode* prev = *prev_io;
  if (prev) {
    QmRc rc = GedParent(prev) ? GedSibGraft(prev, node, GED_GRAFT_NEXT_SIB)
                              : GedChildGraft(prev, node, GED_GRAFT_LAST_CHILD);
    if (rc) return rc;
  }
  *prev_io = node;
  return 0;
}

// Every allocation failure becomes 0x8101, the code also used when a node can't be created. The
// handle is dropped because blocks are released by address with _QmmmFree.
QmRc value_alloc(size_t bytes, void** block_r) {
  QmHandle handle = nullptr;
  void* address = nullptr;
  if (_QmmemAllocLocked(bytes, &handle, &address)) return 0x8101;
  *block_r = address;
  return 0;
}

// Bytes compare unsigned, so 0xE4 sorts after 0x7A. The difference is tested before the
// terminator, which stops "ab" against "abc" at the third byte with -1 and keeps either text from
// being read past its end.
int value_byte_compare(const unsigned char* a, const unsigned char* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (!*a) return 0;
  }
}

}  // namespace

// The terminator is not counted; callers add one byte for it, or two for HOST16. A result of 0 can
// mean empty, null or an unknown kind.
size_t CxacTextBytes(uint8_t kind, const void* text) {
  if (!text) return 0;
  switch (kind) {
    case CXAC_KIND_HOST8:
      return QmS6StrLen(static_cast<const uint8_t*>(text));
    case CXAC_KIND_HOST16:
      return QmWS6StrLen(static_cast<const uint16_t*>(text));
    case CXAC_KIND_NATIVE:
      return strlen(static_cast<const char*>(text));
    default:
      return 0;
  }
}

int CxacTextEmpty(uint8_t kind, const void* text) {
  if (!text) return 1;
  // The whole unit is tested, since one such as 0x0100 contains a zero byte without ending the
  // text.
  if (kind == CXAC_KIND_HOST16) return *static_cast<const uint16_t*>(text) == 0;
  return *static_cast<const unsigned char*>(text) == 0;
}

QmRc CxacCopyText(uint8_t kind, const void* text, void** copy_r) {
  if (!copy_r) return CX_PARM_ERROR;
  *copy_r = nullptr;
  // This precedes the kind check, so a null text succeeds with a null copy whatever the kind.
  if (!text) return 0;
  if (!value_kind_ok(kind)) return CX_PARM_ERROR;
  size_t bytes = CxacTextBytes(kind, text) + (kind == CXAC_KIND_HOST16 ? 2 : 1);
  void* copy = nullptr;
  if (QmRc rc = value_alloc(bytes, &copy)) return rc;
  memcpy(copy, text, bytes);
  *copy_r = copy;
  return 0;
}

// The text kind a node's value was written in, or 0 for no text.
static uint8_t value_text_kind(const GedNode* node) {
  switch (GedValKind(node)) {
    case GED_S6:
      return CXAC_KIND_HOST8;
    case GED_WS6:
      return CXAC_KIND_HOST16;
    case GED_NATIVE:
      return CXAC_KIND_NATIVE;
    default:
      return 0;
  }
}

// The caller owns the returned block and frees it with _QmmmFree; on failure *text_r stays null.
QmRc CxacGetText(const GedNode* node, uint8_t kind, void** text_r) {
  if (!text_r) return CX_PARM_ERROR;
  *text_r = nullptr;
  const uint8_t stored = value_text_kind(node);
  if (value_kind_ok(kind) && stored && stored != kind) {
    // Written in another form (by another tool): read it in its own, convert.
    void* own = nullptr;
    // The recursion goes one level deep, because the inner call asks for the stored kind and skips
    // this branch.
    if (QmRc rc = CxacGetText(node, stored, &own)) return rc;
    QmRc rc = CxacConvertText(text_r, kind, own, stored);
    // The text may be a secret (the network password): no copy stays behind.
    volatile unsigned char* bytes = static_cast<unsigned char*>(own);
    // The length is taken once, before the first write, as a zeroed first byte would make the text
    // measure as empty. The volatile pointer keeps the writes from being optimised away ahead of
    // the free.
    for (size_t i = 0, n = CxacTextBytes(stored, own); i < n; ++i) bytes[i] = 0;
    _QmmmFree(own);
    return rc;
  }
  size_t length = 0;
  QmRc rc = 0;
  switch (kind) {
    case CXAC_KIND_HOST8:
      // This first pass has no buffer and fetches just the length; the value is read by a second
      // call once the block is sized. A HOST16 length of 10 gives a 12-byte block.
      rc = GedGetQM60(node, nullptr, 0, &length);
      break;
    case CXAC_KIND_HOST16:
      rc = GedGetWDSTR(node, nullptr, 0, &length);
      break;
    case CXAC_KIND_NATIVE:
      rc = GedGetNATIVE(node, nullptr, 0, &length);
      break;
    default:
      return CX_GENERAL_ERROR;
  }
  if (rc) return rc;
  size_t bytes = length + (kind == CXAC_KIND_HOST16 ? 2 : 1);
  void* text = nullptr;
  if (QmRc a = value_alloc(bytes, &text)) return a;
  if (kind == CXAC_KIND_HOST8) {
    rc = GedGetQM60(node, static_cast<unsigned char*>(text), bytes, &length);
  } else if (kind == CXAC_KIND_HOST16) {
    rc = GedGetWDSTR(node, static_cast<uint16_t*>(text), bytes, &length);
  } else {
    rc = GedGetNATIVE(node, static_cast<char*>(text), bytes, &length);
  }
  if (rc) {
    _QmmmFree(text);
    return rc;
  }
  *text_r = text;
  return 0;
}

QmRc CxacPutTextValue(GedPool* pool, uint16_t tag, uint8_t kind, const void* text, GedNode** prev_io) {
  if (!pool || !prev_io) return CX_PARM_ERROR;
  if (!value_kind_ok(kind)) return CX_GENERAL_ERROR;
  // Null counts as empty too. The cursor stays put, so the next value takes this one's place.
  if (CxacTextEmpty(kind, text)) return 0;  // an empty text is never stored
  GedNode* node = GedNodeCreate(pool, tag);
  if (!node) return 0x8101;
  QmRc rc = 0;
  if (kind == CXAC_KIND_HOST8) {
    rc = GedPutQM60(node, static_cast<const unsigned char*>(text));
  } else if (kind == CXAC_KIND_HOST16) {
    rc = GedPutWDSTR(node, static_cast<const uint16_t*>(text));
  } else {
    rc = GedPutNATIVE(node, static_cast<const char*>(text));
  }
  if (rc) return rc;
  // Grafting comes last, so a value that can't be written leaves the tree and the cursor
  // unchanged.
  return value_graft(node, prev_io);
}

QmRc CxacPutText(GedPool* pool, uint16_t tag, uint8_t kind, const void* text, GedNode** prev_io) {
  if (!value_kind_ok(kind)) return CX_GENERAL_ERROR;
  // Returns before the pool and cursor are checked, so with a null text those may be null as well.
  if (!text) return 0;
  return CxacPutTextValue(pool, tag, kind, text, prev_io);
}

// Zero gets no special case, unlike an empty text: it is written to a node and grafted like other
// numbers.
QmRc CxacPutNumber(GedPool* pool, uint16_t tag, uint32_t number, GedNode** prev_io) {
  if (!pool || !prev_io) return CX_PARM_ERROR;
  GedNode* node = GedNodeCreate(pool, tag);
  if (!node) return 0x8101;
  if (QmRc rc = GedUNumToBcd(node, number)) return rc;
  return value_graft(node, prev_io);
}

QmRc CxacPutWord(GedPool* pool, uint16_t tag, uint16_t number, GedNode** prev_io) {
  return CxacPutNumber(pool, tag, number, prev_io);
}

// The list ends at a zero tag: {5, 7, 0} gives two parentless siblings, with *first_r on 5. A
// failure part way leaves *first_r on the chain built so far.
QmRc CxacTagChain(GedPool* pool, const uint16_t* tags, GedNode** first_r) {
  if (!first_r) return CX_PARM_ERROR;
  *first_r = nullptr;
  if (!tags) return 0;
  GedNode* prev = nullptr;
  for (const uint16_t* t = tags; *t; ++t) {
    GedNode* node = GedNodeCreate(pool, *t);
    if (!node) return 0x8101;
    if (prev) {
      // value_graft would not do here: prev has no parent, so the node would become its child
      // instead of its sibling.
      if (QmRc rc = GedSibGraft(prev, node, GED_GRAFT_NEXT_SIB)) return rc;
    } else {
      *first_r = node;
    }
    prev = node;
  }
  return 0;
}

// A null pool gives the same 0x8101 as a failed creation. The root can serve as the first cursor
// for the put functions.
QmRc CxacRecordRoot(GedPool* pool, uint16_t tag, GedNode** root_r) {
  if (!root_r) return CX_PARM_ERROR;
  *root_r = pool ? GedNodeCreate(pool, tag) : nullptr;
  return *root_r ? 0 : 0x8101;
}

uint32_t CxacNodeNumber(const GedNode* node) { return node ? GedGetWUDWORD(node) : 0; }

QmRc CxacConvertText(void** new_r, uint8_t target, const void* text, uint8_t source) {
  if (!new_r) return CX_PARM_ERROR;
  *new_r = nullptr;
  if (!value_kind_ok(target) || !value_kind_ok(source)) return CX_PARM_ERROR;
  if (!text) return 0;
  // The arguments have been checked by now, so running out of memory is the one failure left to
  // report.
  if (target == source) return CxacCopyText(source, text, new_r) ? 0x8101 : 0;
  QmHandle h = nullptr;
  QmRc rc = 0;
  if (source == CXAC_KIND_HOST8) {
    const auto* s = static_cast<const uint8_t*>(text);
    rc = target == CXAC_KIND_HOST16 ? QmS6toWS6_Hdl(s, &h) : Qmxlt6ToNative_Hdl(s, &h);
  } else if (source == CXAC_KIND_HOST16) {
    const auto* w = static_cast<const uint16_t*>(text);
    rc = target == CXAC_KIND_HOST8 ? QmWS6toS6_Hdl(w, &h) : QmxltW6ToNative_Hdl(w, &h);
  } else {
    const char* n = static_cast<const char*>(text);
    size_t length = strlen(n);
    // The length plus terminator must fit the 16-bit count passed below.
    if (length >= 0xFFFE) return CX_PARM_ERROR;
    // Host 8-bit takes up to four bytes a native byte, 16-bit one unit.
    size_t room = target == CXAC_KIND_HOST8 ? (length + 1) * 4 : (length + 1) * 2;
    // The space is passed in 16 bits as well: 20000 native bytes to HOST8 ask for 80004 and get
    // 65535.
    if (room > 0xFFFF) room = 0xFFFF;
    void* out = nullptr;
    if (QmRc a = value_alloc(room, &out)) return a;
    uint16_t len = static_cast<uint16_t>(length + 1);
    uint16_t space = static_cast<uint16_t>(room);
    rc = target == CXAC_KIND_HOST8 ? QmxltNativeTo6(n, &len, static_cast<uint8_t*>(out), &space)
                                   : QmxltNativeToW6(n, &len, static_cast<uint16_t*>(out), &space);
    if (rc) {
      _QmmmFree(out);
      return rc;
    }
    h = out;
  }
  if (rc) return rc;
  *new_r = h;
  return 0;
}

// Null sorts before any text and two nulls are equal, whatever the kinds. Otherwise second is
// converted to first's kind before comparing.
int CxacCompareText(int collation_flag, uint16_t mode, uint16_t collation, const void* first, uint8_t first_kind,
                    const void* second, uint8_t second_kind) {
  if (!first && !second) return 0;
  if (!first) return -1;
  if (!second) return 1;
  void* converted = nullptr;
  if (first_kind != second_kind) {
    if (QmRc rc = CxacConvertText(&converted, first_kind, second, second_kind)) return rc;
    second = converted;
  }
  int result = 0;
  QmRc error = 0;
  if (collation_flag || mode == 0) {
    // Equal kinds skip the conversion and its kind check, so an unknown kind has to be caught
    // here.
    if (value_kind_ok(first_kind)) {
      result = QmS6Cmpcoll_N(first, second, 0, collation, mode, first_kind);
    } else {
      error = CX_PARM_ERROR;
    }
  } else {
    switch (first_kind) {
      case CXAC_KIND_NATIVE:
        // Native text ignores mode on this path; the host kinds pass it on.
        result = value_byte_compare(static_cast<const unsigned char*>(first),
                                    static_cast<const unsigned char*>(second));
        break;
      case CXAC_KIND_HOST8:
        result = QmS6Cmp_Hdl(static_cast<const uint8_t*>(first), static_cast<const uint8_t*>(second), 0, mode);
        break;
      case CXAC_KIND_HOST16:
        result = QmWS6Cmp_Hdl(static_cast<const uint16_t*>(first), static_cast<const uint16_t*>(second), 0, mode);
        break;
      default:
        error = CX_PARM_ERROR;
        break;
    }
  }
  // Errors are held until here so that the converted text, which second may point to, is released
  // on both outcomes.
  _QmmmFree(converted);
  if (error) return error;  // an error never reads as "equal"
  return result;
}
