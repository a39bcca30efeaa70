// Item text rendering over any item: every class, mask, style, width and
// language, text fields of any bytes (four-byte 0xF0 characters cut
// anywhere), numbers and occurrence structures. The rendering ends, stays
// within each call's room, and is the same text whatever the room.
//
// Input: class, style, width, language byte, room (2 bytes), mask (4
// bytes), then fields: id index, kind (0 text, 1 number, 2 occurrences),
// length (1 byte), bytes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "engine/descriptor.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "hostmsg/stdmsg.h"

namespace {

const uint16_t kIds[] = {30, 31, 34, 36,  37,  38,  39,  45,  53,  61,   94,
                         95, 97, 98, 102, 103, 112, 116, 120, 122, 42056};

struct Host {
  CxeDescriptor desc{};
  CxeCtx* ctx = nullptr;
  QmHandle handle = nullptr;
  std::vector<std::string> texts;
  std::vector<CxeStringEntry> entries;
  CxeStringTable table{};
  Host() {
    if (CxeDescDefaults(&desc) || ctx_create(&ctx, &desc) || state_create(ctx, &handle, &desc)) std::abort();
    ctx->threadNo = 1;  // a worker: the pulse only reads the stop code
    texts.resize(100);
    entries.resize(100);
    for (size_t i = 0; i < texts.size(); ++i) {
      texts[i] = std::string(i % 3, ' ') + "E" + std::to_string(i) + std::string(i % 5, ' ');
      entries[i] = {texts[i].c_str(), static_cast<uint16_t>(texts[i].size() + 1)};
    }
    table.entries = entries.data();
    table.entryCount = static_cast<uint32_t>(entries.size());
    ctx->state->strings = &table;
  }
};

std::string render(Host& h, QmfField* rec, uint32_t mask, uint16_t style, uint16_t width, uint16_t room) {
  CxeStandardMsg m;
  std::string out;
  if (CxeStandardMsgOpenBase(h.ctx, rec, &m, mask, style, width) == 0) {
    std::vector<unsigned char> buf(room);
    for (;;) {
      uint16_t len = room;
      const QmRc rc = CxeStandardMsgBlock(buf.data(), &len, &m);
      if (len > room || out.size() > (64u << 20)) std::abort();
      out.append(reinterpret_cast<const char*>(buf.data()), len);
      if (rc != 0 && len == 0) {
        out += "<error>";
        break;
      }
      if (len == 0) break;
    }
  }
  (void)CxeStandardMsgClose(h.ctx, &m);  // answers 0
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host host;
  if (size < 10) return 0;
  static const uint32_t classes[] = {0x01, 0x02, 0x04, 0x08, 0x10};
  QmfField* rec = nullptr;
  if (QmfAddFieldNum(&rec, 76, 0, 0, classes[data[0] % 5], 4)) return 0;
  const auto style = static_cast<uint16_t>(data[1] & 3);
  const auto width = static_cast<uint16_t>(data[2]);
  host.table.language = data[3] & 1 ? 26 : CXE_LANG_US;
  host.table.dbcs = data[3] & 1;
  const auto room = static_cast<uint16_t>(1 + (data[4] | data[5] << 8) % 300);
  uint32_t mask = 0;
  std::memcpy(&mask, data + 6, 4);
  for (size_t at = 10; at + 3 <= size;) {
    const uint16_t id = kIds[data[at] % (sizeof kIds / sizeof kIds[0])];
    const uint8_t kind = data[at + 1] % 3;
    const size_t n = std::min<size_t>(data[at + 2], size - at - 3);
    const uint8_t* v = data + at + 3;
    at += 3 + n;
    QmRc rc = 0;
    if (kind == 0) {
      rc = QmfAddFieldCopy(&rec, id, static_cast<uint16_t>(n), 0, 0, v);
    } else if (kind == 1) {
      uint32_t num = 0;
      std::memcpy(&num, v, std::min<size_t>(n, 4));
      rc = QmfAddFieldNum(&rec, id, 0, 0, num, 4);
    } else {
      QmfField* nested = nullptr;
      for (size_t i = 0; i + 4 <= n && rc == 0; i += 4) {
        uint32_t num = 0;
        std::memcpy(&num, v + i, 4);
        rc = QmfAddFieldNum(&nested, i % 8 ? 7 : 34, 0, 0, num, 4);
      }
      if (rc == 0) rc = QmfAddFieldRecord(&rec, id, 0, 0, nested);
      if (rc) QmfFreeField(nested);
    }
    if (rc) break;
  }
  const std::string whole = render(host, rec, mask, style, width, 65535);
  if (render(host, rec, mask, style, width, room) != whole) std::abort();
  QmfFreeField(rec);
  return 0;
}
