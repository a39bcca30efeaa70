// The header-block tokenizers over arbitrary header blocks: each line is
// classified, and the value of a header read as the header step reads it
// (address items for address headers, tokens for structured ones, then the
// rest of the header passed over). Every output stays within its buffer and
// NUL-ended, and the reader always moves on.
#include <cstdlib>
#include <cstring>
#include <string>

#include "access/addrsyntax.h"
#include "engine/result.h"
#include "inetconv/headers.h"
#include "inetconv/textstream.h"

namespace {

constexpr size_t BLOCK_MAX = 65536;

void check_text(const char* text, size_t room) {
  if (::strnlen(text, room) >= room) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string block(reinterpret_cast<const char*>(data), size < BLOCK_MAX ? size : BLOCK_MAX);
  LineReader r{};
  if (LineReaderInit(&r, nullptr, block.data(), static_cast<uint32_t>(block.size())) != 0) return 0;
  r.current = r.buffer;
  PartRecord rec{};
  rec.reader = &r;
  rec.contentType = CT_MULTIPART_MIXED;
  for (int in_part = 0; in_part < 2 && r.readPos < r.length; ++in_part) {
    rec.inBodyPart = static_cast<uint32_t>(in_part);
    while (r.readPos < r.length) {
      const uint32_t before = r.readPos;
      if (ClassifyHeaderLine(&rec) != 0) {
        (void)LineReaderNextLine(&r);  // the body would start here; go on with the next line
        if (r.readPos == before) std::abort();
        continue;
      }
      if (rec.headerGroup == HDR_GROUP_ADDRESS_LIST || rec.headerGroup == HDR_GROUP_ADDRESS) {
        char address[ADDR_TEXT_ROOM], mailbox[ADDR_TEXT_ROOM];
        for (int i = 0; i < 100000; ++i) {
          const QmRc rc = ReadAddressItem(&r, address, mailbox);
          check_text(address, ADDR_TEXT_ROOM);
          check_text(mailbox, ADDR_TEXT_ROOM);
          if (rc != 0) break;
        }
      } else {
        char token[HEADER_TOKEN_MAX + 1];
        for (int i = 0; i < 100000; ++i) {
          const int end = ReadHeaderToken(&r, token);
          check_text(token, HEADER_TOKEN_MAX + 1);
          ApplyContentTypeParam(token, &rec, CHARSET_NONE);
          if (rec.headerGroup == HDR_GROUP_DISPOSITION && AddEncodingItem(&rec, token) != 0) break;
          if (end) break;
        }
      }
      check_text(rec.boundary, PART_BOUNDARY_ROOM);
      check_text(rec.name, PART_NAME_ROOM);
      check_text(rec.charsetName, PART_CHARSET_ROOM);
      if (r.readPos == before) std::abort();
    }
    (void)LineReaderSeek(&r, 0);  // again as a body part's header block
  }
  for (const EncodingItem* e = rec.encodingHead; e; e = e->next) check_text(e->name, ENCODING_NAME_ROOM);
  FreePartRecord(&rec);
  LineReaderFree(&r);
  return 0;
}
