// qmcsin-probe GATEWAY_DIR COUNT [options]: writes COUNT host messages into
// GATEWAY_DIR/qmcsin with the stand-in's own calls, shaped as the gateway
// files inbound mail: one destination per post office with user packets of
// state 6, a body text, an optional attachment, a unique subject each.
//   --to DOMAIN/PO/USER   a recipient (repeatable; grouped by post office)
//   --listed DOMAIN/PO/USER  a recipient of a listed-only destination (42021)
//   --state3 USER         a user of state 3 in the first destination
//   --attach BYTES        an attachment of that many bytes
//   --subject TEXT        the subject prefix ("probe" when not given)
//   --priority N          the queue directory (4 when not given)
// Prints the path of each message written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"

namespace {

// One recipient as given on the command line; split fills it, and all three parts are non-empty
// once split has returned true.
struct Rcpt {
  std::string domain, po, user;
};

// Cuts at the first two slashes only, so a user part may hold slashes itself: "D/P/a/b" gives user
// "a/b". With fewer than two slashes *r stays untouched, but an empty part is found only after *r
// has been overwritten, so use *r only when the result is true.
bool split(const std::string& s, Rcpt* r) {
  size_t a = s.find('/'), b = a == std::string::npos ? a : s.find('/', a + 1);
  if (b == std::string::npos) return false;
  *r = {s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1)};
  return !r->domain.empty() && !r->po.empty() && !r->user.empty();
}

// Adds the text in 16-bit host units. The zero unit pushed on the end is part of the field, and
// the length is in bytes: three units of text give a field of 8 bytes.
QmRc add16(QmfField** rec, uint16_t id, const std::string& utf8) {
  std::vector<uint16_t> w = CxHostFromUtf8(utf8);
  w.push_back(0);
  return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(w.size() * 2), 1, 0, w.data());
}

// The 8-bit counterpart of add16; the extra byte in the length is the terminator that c_str()
// supplies.
QmRc add8(QmfField** rec, uint16_t id, const std::string& utf8) {
  std::string h = CxHost8FromUtf8(utf8);
  return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(h.size() + 1), 2, 0, h.c_str());
}

// Builds an attachment held in memory and hangs it on *rec. Until QmfAddFieldObject succeeds the
// object belongs to this function, so each failure path destroys it; after success the caller must
// not free it separately.
QmRc attachment(QmfField** rec, uint16_t id, uint16_t kind, const std::string& bytes, const char* name) {
  CxeAttachment* a = CxeAttachmentNew();
  if (!a) return QM_NO_MEMORY;
  a->kind = kind;
  a->data_size = static_cast<uint32_t>(bytes.size());
  a->data_mem = _QmmmAlloc(bytes.size());
  a->display_name = _QmmmAlloc(std::strlen(name) + 1);
  // Empty content is allowed, so a null data_mem counts as a failure only when there are bytes to
  // store.
  if ((!a->data_mem && !bytes.empty()) || !a->display_name) {
    a->head.destroy(a);
    return QM_NO_MEMORY;
  }
  if (!bytes.empty()) std::memcpy(a->data_mem, bytes.data(), bytes.size());
  std::memcpy(a->display_name, name, std::strlen(name) + 1);
  QmRc rc = QmfAddFieldObject(rec, id, 1, 0, &a->head);
  if (rc) a->head.destroy(a);
  return rc;
}

// One post office with its users. The listed flag is part of its identity: the same domain and
// post office given by both --to and --listed makes two entries.
struct Dest {
  std::string domain, po;
  bool listed;
  std::vector<std::pair<std::string, uint32_t>> users;  // name, state
};

// Turns the destinations into one list of packets and adds that list to *rec. Each destination
// packet goes in before its users, because cur, set by its insertion, is where the user packets
// are attached. The first error ends both loops through rc.
QmRc distribution(const std::vector<Dest>& dests, QmfField** rec) {
  QmdlList* dist = nullptr;
  QmRc rc = QM_OK;
  for (size_t i = 0; rc == QM_OK && i < dests.size(); ++i) {
    const Dest& d = dests[i];
    QmfField* dp = nullptr;
    QmdlList* cur = nullptr;
    rc = QmfAddFieldNum(&dp, 72, 1, 0, static_cast<uint32_t>(i + 1), 2);
    if (rc == QM_OK) rc = QmfAddFieldNum(&dp, 131, 1, 0, 0, 4);
    if (rc == QM_OK) rc = add16(&dp, 52, d.domain);
    if (rc == QM_OK) rc = add16(&dp, 71, d.po);
    if (rc == QM_OK && d.listed) rc = QmfAddFieldNum(&dp, 44, 1, 0, 0x800, 4);
    void* pkt = nullptr;
    if (rc == QM_OK) rc = QmePutStructFields(d.listed ? QME_PKT_DEST_OTHER : QME_PKT_DEST, dp, &pkt);
    QmfFreeField(dp);
    if (rc == QM_OK) rc = QmeInsertHostPkt(pkt, &dist, 5, &cur);
    _QmmmFree(pkt);
    for (size_t k = 0; rc == QM_OK && k < d.users.size(); ++k) {
      QmfField* up = nullptr;
      // Field 72 repeats the destination's number and field 129 counts the users within it, both
      // from 1: the second user of the third destination carries 3 and 2.
      rc = QmfAddFieldNum(&up, 72, 1, 0, static_cast<uint32_t>(i + 1), 2);
      if (rc == QM_OK) rc = QmfAddFieldNum(&up, 129, 1, 0, static_cast<uint32_t>(k + 1), 2);
      if (rc == QM_OK) rc = QmfAddFieldNum(&up, 44, 1, 0, d.listed ? 0x801 : 1, 4);
      if (rc == QM_OK) rc = QmfAddFieldNum(&up, 42057, 1, 0, d.users[k].second, 4);
      if (rc == QM_OK) rc = QmfAddFieldNum(&up, 131, 1, 0, 0, 4);
      if (rc == QM_OK) rc = add16(&up, 128, d.users[k].first);
      if (rc == QM_OK) rc = QmePutStructFields(QME_PKT_USER, up, &pkt);
      QmfFreeField(up);
      if (rc == QM_OK) rc = QmeInsertItemPkt(pkt, dist, cur);
      _QmmmFree(pkt);
    }
  }
  if (rc == QM_OK) rc = QmfAddFieldObject(rec, QME_PKT_DEST, 1, 0, QmdlObject(dist));
  // The list passes to *rec only when the add succeeds; after any error it is still owned here.
  if (rc) QmdlDestroy(&dist);
  return rc;
}

int usage() {
  std::fprintf(stderr,
               "usage: qmcsin-probe GATEWAY_DIR COUNT [--to D/P/U]... [--listed D/P/U] [--state3 USER] "
               "[--attach BYTES] [--subject TEXT] [--priority N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string gw = argv[1];
  long count = std::atol(argv[2]);
  if (count <= 0) return usage();
  std::vector<Dest> dests;
  std::string subject = "probe", state3;
  size_t attach = 0;
  bool with_attach = false;
  int priority = 4;
  // Finds or appends a destination. The reference lasts only until the next push_back on dests, so
  // use it at once.
  auto dest_of = [&](const Rcpt& r, bool listed) -> Dest& {
    for (Dest& d : dests)
      if (d.domain == r.domain && d.po == r.po && d.listed == listed) return d;
    dests.push_back({r.domain, r.po, listed, {}});
    return dests.back();
  };
  for (int i = 3; i < argc; ++i) {
    std::string o = argv[i];
    // Every option takes a value, so a trailing option without one is refused.
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    Rcpt r;
    // A recipient that split rejects matches no later branch either and ends in usage().
    if ((o == "--to" || o == "--listed") && split(v, &r))
      dest_of(r, o == "--listed").users.push_back({r.user, 6});
    else if (o == "--state3")
      state3 = v;
    else if (o == "--attach")
      attach = std::strtoul(v.c_str(), nullptr, 10), with_attach = true;
    else if (o == "--subject")
      subject = v;
    else if (o == "--priority" && v.size() == 1 && v[0] >= '0' && v[0] <= '7')
      priority = v[0] - '0';
    else
      return usage();
  }
  if (dests.empty()) return usage();
  // Done after the parse, so --state3 may stand before the first --to; given twice, the last value
  // wins.
  if (!state3.empty()) dests.front().users.push_back({state3, 3});
  std::string dir = gw + "/qmcsin/" + std::to_string(priority);
  for (long n = 1; n <= count; ++n) {
    MtMsg m = nullptr;
    QmRc rc = mt_FileCreate(dir.c_str(), &m, 0, 0, 1, 0, 0);
    if (rc) {
      std::fprintf(stderr, "qmcsin-probe: cannot create in %s: 0x%04X\n", dir.c_str(), rc);
      return 1;
    }
    std::vector<uint16_t> host = CxHostFromUtf8("MAILSRV");
    host.push_back(0);
    MtDestInfo di{nullptr, 3, host.data(), 100};
    rc = mt_MsgSetDestInfo(m, &di);
    QmfField* item = nullptr;
    std::string subj = subject + " " + std::to_string(n);
    if (rc == QM_OK) rc = QmfAddFieldNum(&item, 76, 1, 0, 1, 4);
    if (rc == QM_OK) rc = add8(&item, 116, subj);
    if (rc == QM_OK) rc = add8(&item, 61, "Probe Sender");
    // The body's newline and closing zero byte both count in its size: "Body of probe 1" is 15
    // characters and gives 17 bytes. The zero is added as a one-character string because appending
    // a "\0" literal would add nothing.
    if (rc == QM_OK) rc = attachment(&item, 42001, 4, "Body of " + subj + "\n" + std::string(1, '\0'), "body.txt");
    std::string bytes;
    // The message number shifts the pattern: message 1 starts 1, 132, 7 and message 2 starts 2,
    // 133, 8.
    for (size_t k = 0; k < attach; ++k) bytes.push_back(static_cast<char>((k * 131 + n) & 0xFF));
    // Tests the flag rather than the size, so "--attach 0" still adds an empty attachment.
    if (rc == QM_OK && with_attach) rc = attachment(&item, 42002, 1, bytes, "data.bin");
    if (rc == QM_OK) rc = distribution(dests, &item);
    QmcomMessage* enc = nullptr;
    if (rc == QM_OK) rc = QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, m);
    if (rc == QM_OK) rc = QmeTransWriteTransEcl(0, enc, 0x4402, &item, nullptr, nullptr, nullptr);
    (void)QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, nullptr);  // only frees
    QmfFreeField(item);
    // Fetched while the message is still open, since it is needed after the close.
    std::string path = mt_MsgFilePath(m);
    if (rc) {
      (void)mt_MsgCloseDelete(&m, 0, 1);
      std::fprintf(stderr, "qmcsin-probe: cannot build message %ld: 0x%04X\n", n, rc);
      return 1;
    }
    // The path is printed only once the close has succeeded, so stdout lists finished messages
    // only. A failure ends the run, and messages written earlier stay.
    if ((rc = mt_MsgClose(m))) {
      std::fprintf(stderr, "qmcsin-probe: cannot write %s: 0x%04X\n", path.c_str(), rc);
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
