// Byte form of a transport message file (layout in mt.h).
#include <cstring>

#include "mt_private.h"

namespace {

// Turns a transport message into the bytes of its file and back. mt_serialise writes a fixed
// header and then one tagged, length-prefixed section for each part that is present; mt_parse
// checks the header and walks those sections. The writer uses a fixed section order, while the
// parser accepts sections in any order, keeping recipients and body packets in file order and
// refusing a second copy of the other kinds.
enum : uint16_t {
  SEC_DEST = 1,
  SEC_ORIGIN = 2,
  SEC_ATTR = 3,
  SEC_EXT = 4,
  SEC_RECIP = 5,
  SEC_BODY = 6,
};

constexpr uint16_t MT_VERSION = 1;

// The prefix counts bytes, not units: two characters and their terminator are written as length 6
// and three 16-bit values. The terminator must already be in the vector, because get_units refuses
// a text without one.
void put_units(QmrecBuf& b, const std::vector<uint16_t>& units) {
  qmrec_put32(b, static_cast<uint32_t>(units.size() * 2));
  for (uint16_t u : units) qmrec_put16(b, u);
}

bool get_units(QmrecReader& r, std::vector<uint16_t>& units) {
  uint32_t n = 0;
  if (!r.u32(&n) || n % 2 != 0) return false;
  // A length larger than the rest of the section is refused here, before resize can allocate for
  // it.
  const unsigned char* p = r.take(n);
  if (!p) return false;
  units.resize(n / 2);
  for (size_t i = 0; i < units.size(); ++i) units[i] = qmrec_get16(p + 2 * i);
  // Texts are kept with their terminator; a list ends with an empty string.
  return !units.empty() && units.back() == 0;
}

void section(QmrecBuf& out, uint16_t tag, const QmrecBuf& body) {
  qmrec_put16(out, tag);
  qmrec_put16(out, 0);
  qmrec_put32(out, static_cast<uint32_t>(body.size()));
  qmrec_put_bytes(out, body.data(), body.size());
}

}  // namespace

QmRc mt_serialise(const MtMessage& m, uint8_t take_count, QmrecBuf& out) {
  out.assign(MT_HEADER_SIZE, 0);
  std::memcpy(out.data(), "CXTM", 4);
  qmrec_set16(&out[4], MT_VERSION);
  qmrec_set16(&out[6], MT_HEADER_SIZE);
  // This bit is worked out from status_xtd and the stored one is ignored: flags 3 with status_xtd
  // 0 is written as 1, flags 1 with status_xtd 2 as 3.
  uint32_t flags = m.flags & ~2u;
  if (m.status_xtd > 1) flags |= 2u;
  qmrec_set32(&out[8], flags);
  out[MT_TAKE_COUNT_OFFSET] = take_count;
  qmrec_set16(&out[18], m.use_count);
  qmrec_set16(&out[20], m.life);
  qmrec_set16(&out[22], m.status_xtd);
  qmrec_set32(&out[24], m.created);

  QmrecBuf b;
  if (m.has_dest) {
    b.clear();
    qmrec_put32(b, m.dest_kind);
    qmrec_put16(b, m.dest_type);
    put_units(b, m.dest_name);
    section(out, SEC_DEST, b);
  }
  if (m.has_origin) {
    b.clear();
    qmrec_put32(b, m.origin_flags);
    // origin_flags alone tells the parser which texts follow, so their order here must match the
    // table in mt_parse. The three numbers come after them unconditionally.
    if (m.origin_flags & MT_ORIGIN_TEXT) put_units(b, m.o_text);
    if (m.origin_flags & MT_ORIGIN_ROUTE) put_units(b, m.o_route);
    if (m.origin_flags & MT_ORIGIN_PO) put_units(b, m.o_po);
    if (m.origin_flags & MT_ORIGIN_DOMAIN) put_units(b, m.o_domain);
    if (m.origin_flags & MT_ORIGIN_MSGID) put_units(b, m.o_msgid);
    qmrec_put16(b, m.o_n109);
    qmrec_put16(b, m.o_n106);
    qmrec_put16(b, m.o_w72);
    section(out, SEC_ORIGIN, b);
  }
  if (m.has_attr) {
    b.clear();
    qmrec_put32(b, m.attr.a);
    qmrec_put16(b, m.attr.b);
    qmrec_put16(b, m.attr.c);
    qmrec_put16(b, m.attr.d);
    qmrec_put_bytes(b, m.attr.zero, sizeof m.attr.zero);
    section(out, SEC_ATTR, b);
  }
  if (m.has_ext) section(out, SEC_EXT, m.ext);
  for (const QmrecBuf& r : m.recipients) section(out, SEC_RECIP, r);
  for (const MtBodyPkt& p : m.body) {
    b.clear();
    qmrec_put16(b, p.kind);
    qmrec_put_bytes(b, p.bytes.data(), p.bytes.size());
    section(out, SEC_BODY, b);
  }
  // The parser applies the same limit. The header's size field is filled in only after this check,
  // once all sections are in place.
  if (out.size() > MT_FILE_MAX) return QM_IO_ERROR;
  qmrec_set32(&out[12], static_cast<uint32_t>(out.size()));
  return QM_OK;
}

// m should be newly constructed: recipients and body packets are appended, and a has_ flag already
// set makes its section count as a duplicate. After a failure m may hold the parts read so far.
QmRc mt_parse(std::span<const unsigned char> bytes, MtMessage& m) {
  const QmRc bad = QM_MT_NOT_MSG_FILE;
  if (bytes.size() < MT_HEADER_SIZE || bytes.size() > MT_FILE_MAX) return bad;
  const unsigned char* h = bytes.data();
  // The stored size must equal the real one, so a file cut short or with bytes added at the end is
  // refused.
  if (std::memcmp(h, "CXTM", 4) != 0 || qmrec_get16(h + 4) != MT_VERSION || qmrec_get16(h + 6) != MT_HEADER_SIZE ||
      qmrec_get32(h + 12) != bytes.size() || h[16] != 0)
    return bad;
  m.flags = qmrec_get32(h + 8);
  m.take_count = h[MT_TAKE_COUNT_OFFSET];
  m.use_count = qmrec_get16(h + 18);
  m.life = qmrec_get16(h + 20);
  m.status_xtd = qmrec_get16(h + 22);
  m.created = qmrec_get32(h + 24);

  QmrecReader r{bytes};
  r.pos = MT_HEADER_SIZE;
  while (r.left() > 0) {
    uint16_t tag = 0, zero = 0;
    uint32_t len = 0;
    if (!r.u16(&tag) || !r.u16(&zero) || !r.u32(&len) || zero != 0) return bad;
    const unsigned char* p = r.take(len);
    if (!p) return bad;
    // s sees this section alone, so a wrong length inside it cannot reach into the next one.
    QmrecReader s{std::span<const unsigned char>(p, len)};
    switch (tag) {
      case SEC_DEST:
        if (m.has_dest || !s.u32(&m.dest_kind) || !s.u16(&m.dest_type) || !get_units(s, m.dest_name)) return bad;
        m.has_dest = true;
        break;
      case SEC_ORIGIN: {
        if (m.has_origin || !s.u32(&m.origin_flags)) return bad;
        const std::pair<uint32_t, std::vector<uint16_t>*> texts[] = {{MT_ORIGIN_TEXT, &m.o_text},
                                                                     {MT_ORIGIN_ROUTE, &m.o_route},
                                                                     {MT_ORIGIN_PO, &m.o_po},
                                                                     {MT_ORIGIN_DOMAIN, &m.o_domain},
                                                                     {MT_ORIGIN_MSGID, &m.o_msgid}};
        for (const auto& [bit, units] : texts)
          if ((m.origin_flags & bit) && !get_units(s, *units)) return bad;
        if (!s.u16(&m.o_n109) || !s.u16(&m.o_n106) || !s.u16(&m.o_w72)) return bad;
        m.has_origin = true;
        break;
      }
      case SEC_ATTR: {
        const unsigned char* a = s.take(16);
        if (m.has_attr || !a) return bad;
        m.attr.a = qmrec_get32(a);
        m.attr.b = qmrec_get16(a + 4);
        m.attr.c = qmrec_get16(a + 6);
        m.attr.d = qmrec_get16(a + 8);
        std::memcpy(m.attr.zero, a + 10, 6);
        m.has_attr = true;
        break;
      }
      case SEC_EXT:
        if (m.has_ext) return bad;
        m.ext.assign(p, p + len);
        // The bytes were taken through p, so s is moved to the end by hand; otherwise the leftover
        // check after the switch would refuse the section.
        s.pos = len;
        m.has_ext = true;
        break;
      case SEC_RECIP: {
        // Checked now so that a later walk cannot meet a broken record.
        QmfField* rec = nullptr;
        if (qmrec_read(std::span<const unsigned char>(p, len), nullptr, 0, bad, &rec)) return bad;
        QmfFreeField(rec);
        m.recipients.emplace_back(p, p + len);
        s.pos = len;
        break;
      }
      case SEC_BODY: {
        uint16_t kind = 0;
        if (!s.u16(&kind) || s.left() > MT_BODY_PKT_MAX) return bad;
        m.body.push_back({kind, std::vector<unsigned char>(p + 2, p + len)});
        s.pos = len;
        break;
      }
      default:
        return bad;
    }
    // A section has to be used up exactly; spare bytes after its last field make the file
    // unreadable.
    if (s.left() != 0 || !s.ok) return bad;
  }
  return QM_OK;
}
