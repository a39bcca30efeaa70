// The header step in tree mode: nodes of the header values as they stand
// in the message (no decoding), and the MIME facts that drive the walk.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "access/addrsyntax.h"
#include "engine/result.h"
#include "inetconv/body.h"
#include "inetconv/body_private.h"
#include "inetconv/msgtree.h"

namespace {

// Reads the header block of one part and adds a header-start node, nodes for the header values and
// a body-start node to the record's chain. TreeHeaders classifies each header line and, by its
// group, calls address_nodes or token_nodes or takes the text itself. Each branch has to use up
// its whole header, because the loop classifies whatever line the reader stands at next. The
// content type, its parameters and the transfer encoding are also kept in the record, where
// ApplyContentTypeFacts works on them once the block has ended.
const MessageTreeTags* tags_of(const PartRecord* rec) {
  return static_cast<const MessageTreeTags*>(rec->treeTags);
}
GedNode** chain_of(PartRecord* rec) { return reinterpret_cast<GedNode**>(&rec->treeChain); }

// The continuation lines of the current header, consumed.
void skip_continuations(LineReader* r, std::string* text) {
  // Each line is looked at before it is consumed, so the next header or the blank line that ends
  // the block is left for the caller.
  while (LineReaderFill(r) == 0 && !body_at_end(r)) {
    const BodyLine l = body_peek_line(r);
    if (!l.length || (l.text[0] != ' ' && l.text[0] != '\t')) return;
    (void)body_next_line(r);
    if (text) {
      // One space replaces only the first blank or tab; further ones stay. "a" continued by a tab,
      // a space and "b" becomes "a", two spaces, "b".
      text->push_back(' ');
      text->append(l.text + 1, l.length - 1);
    }
  }
}

// Group 0 and 1: the mailbox texts of the addresses.
QmRc address_nodes(PartRecord* rec, uint32_t tag, bool first_only, bool* seen) {
  LineReader* r = rec->reader;
  char address[ADDR_TEXT_ROOM], mailbox[ADDR_TEXT_ROOM];
  bool taken = false;
  for (;;) {
    const QmRc more = ReadAddressItem(r, address, mailbox);
    // The item is used before more is tested, since the last address can arrive together with the
    // end status. With first_only the loop still reads the remaining addresses, which moves the
    // reader past them.
    if (address[0] && !(first_only && (taken || *seen))) {
      if (QmRc rc = AddTreeText(rec, chain_of(rec), tag, nullptr, mailbox)) return rc;
      taken = true;
    }
    if (more != 0) break;
  }
  if (taken && first_only) *seen = true;
  return 0;
}

// Groups 4 to 6: a node per token; the type, parameters and encoding kept.
QmRc token_nodes(PartRecord* rec, uint32_t tag, int32_t group) {
  char tok[HEADER_TOKEN_MAX + 1];
  for (bool first = true;; first = false) {
    const int end = ReadHeaderToken(rec->reader, tok);
    if (tok[0]) {
      if (QmRc rc = AddTreeText(rec, chain_of(rec), tag, nullptr, tok)) return rc;
      const char* c = tok;
      // The first token is the type itself and later ones are its parameters: of "text/plain;
      // charset=x", the first sets contentType and the second goes to ApplyContentTypeParam.
      // Disposition tokens only become nodes.
      if (group == HDR_GROUP_CONTENT_TYPE && first) {
        CopyBounded(rec->contentTypeText, tok, PART_TYPE_ROOM);
        rec->contentType = ContentTypeIdOf(tok);
        rec->contentTypeSeen = 1;
      } else if (group == HDR_GROUP_CONTENT_TYPE) {
        ApplyContentTypeParam(tok, rec, CHARSET_NONE);
      } else if (group == HDR_GROUP_TRANSFER_ENCODING && first) {
        rec->partState = LookupKeyword(&c, TransferEncodingTable, 0);
      }
    }
    if (end) return 0;
  }
}

}  // namespace

QmRc TreeHeaders(CxeCtx* /*ctx*/, PartRecord* rec) {
  LineReader* r = rec->reader;
  const MessageTreeTags* tags = tags_of(rec);
  // These defaults are what a part without the matching headers keeps.
  rec->contentType = CT_OTHER;
  rec->partState = PSTATE_PLAIN;
  rec->boundarySeen = 0;
  rec->contentTypeText[0] = rec->name[0] = 0;
  rec->disposition = DISP_NONE;
  const bool top = !rec->bodyPart && rec->depth == 0;
  bool mime_version = false;
  QmRc rc = AddTreeNumber(rec, chain_of(rec), tags->headerStart, static_cast<uint32_t>(body_offset(r)));
  // Tags of group 0 already given a node in this block.
  std::vector<uint32_t> seen_tags;
  while (!rc) {
    if ((rc = LineReaderFill(r))) break;
    if (body_at_end(r)) break;
    if (ClassifyHeaderLine(rec) != 0) break;
    const uint32_t tag = static_cast<uint32_t>(rec->headerId);
    switch (rec->headerGroup) {
      case HDR_GROUP_ADDRESS: {
        bool seen = std::find(seen_tags.begin(), seen_tags.end(), tag) != seen_tags.end();
        rc = address_nodes(rec, tag, true, &seen);
        // address_nodes sets seen once it has made a node, so a repeated header with this tag adds
        // none. A header that gave no address leaves the tag open for a later one.
        if (seen) seen_tags.push_back(tag);
        break;
      }
      case HDR_GROUP_ADDRESS_LIST: {
        bool unused = false;
        rc = address_nodes(rec, tag, false, &unused);
        break;
      }
      case HDR_GROUP_TEXT: {
        const BodyLine l = body_next_line(r);
        std::string text(l.text, l.length);
        skip_continuations(r, &text);
        // An empty value gets no node. The text is passed as a C string, so a zero byte inside it
        // would end the node's value there.
        if (!text.empty()) rc = AddTreeText(rec, chain_of(rec), tag, nullptr, text.c_str());
        break;
      }
      case HDR_GROUP_MIME_VERSION:
        mime_version = true;
        (void)body_next_line(r);
        skip_continuations(r, nullptr);
        break;
      case HDR_GROUP_DISPOSITION:
      case HDR_GROUP_CONTENT_TYPE:
      case HDR_GROUP_TRANSFER_ENCODING:
        rc = token_nodes(rec, tag, rec->headerGroup);
        break;
      default:
        (void)body_next_line(r);
        skip_continuations(r, nullptr);
        break;
    }
  }
  if (rc) return rc;
  // The blank line that ends the block.
  if (!body_at_end(r) && body_peek_line(r).length == 0) (void)body_next_line(r);
  // The outermost message needs a MIME version header for its content type to count; parts inside
  // it do not. This must come before ApplyContentTypeFacts.
  if (top && !mime_version) rec->contentTypeSeen = 0;
  // Taken after the blank line, so that tree_leave_part counts body lines only.
  rec->bodyLineCount = r->lineCount;
  ApplyContentTypeFacts(rec);
  return AddTreeNumber(rec, chain_of(rec), tags->bodyStart, static_cast<uint32_t>(body_offset(r)));
}
