// cxhost report: the host mail system's status report about a message the
// gateway handed to the host (delivered, opened, undeliverable ...). The
// report goes where the host sends every status: to the message's origin,
// which for mail from the Internet is the gateway, so it is queued in the
// gateway's qmcsout like any message from the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "cxhost.h"

namespace {

// The kind stands in the first two bytes of a 13-byte block whose other bytes stay zero;
// cxhost_report chooses between the two kinds by the user number it found.
constexpr uint16_t ITEM_KIND_STATUS = 156;       // about a whole destination
constexpr uint16_t ITEM_KIND_USER_STATUS = 159;  // about one user
constexpr size_t ITEM_KIND_BLOCK_BYTES = 13;
constexpr size_t STATUS_BLOCK_BYTES = 45;
// The status block: u32 time, u32 bits, u32 text handle (0: a handle means
// nothing to another process), then the text itself with its NUL.
constexpr size_t STATUS_TEXT_AT = 12;
// 45 bytes less the 12 before the text and 1 for its NUL leave 32 for the text.
constexpr size_t STATUS_TEXT_MAX = STATUS_BLOCK_BYTES - STATUS_TEXT_AT - 1;
constexpr unsigned WRITE_FLAGS = 0x4412;
// The name of the queue's subdirectory for status messages, hence a string and not a number.
constexpr const char* STATUS_PRIORITY = "4";

const char* const USAGE =
    "usage: report MSGFILE (--user DOMAIN/PO/USER | --dest DOMAIN/PO) --bits HEX [--text TEXT]";

// Exactly one of user and dest is set once parse has succeeded. An empty user_id then means a
// report on the whole post office, and find_reported decides by it.
struct ReportArgs {
  std::string file, user, dest, text;
  uint32_t bits = 0;
  bool have_bits = false;
  // The addressed destination and user, split from --user or --dest.
  std::string domain, po, user_id;
};

// Empty parts are kept so that the caller can refuse them: "a//b" gives "a", "" and "b", and an
// empty string gives one empty part.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == '/')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

// Reads the options and the message file's name in whatever order they come, then checks how they
// fit together. It opens no file; on false, why holds the text for the operator.
bool parse(CxhostArgs a, ReportArgs* r, std::string* why) {
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string o = a[i];
    auto value = [&](std::string* v) {
      if (i + 1 >= a.size()) {
        *why = o + " needs a value";
        return false;
      }
      // A target that already has text shows that its option came before. The string for --bits is
      // new in each round of the loop and cannot show that, so have_bits does it.
      if (!v->empty() || (o == "--bits" && r->have_bits)) {
        *why = o + " given twice";
        return false;
      }
      *v = a[++i];
      return true;
    };
    std::string bits;
    if (o == "--user") {
      if (!value(&r->user)) return false;
    } else if (o == "--dest") {
      if (!value(&r->dest)) return false;
    } else if (o == "--text") {
      if (!value(&r->text)) return false;
    } else if (o == "--bits") {
      if (!value(&bits)) return false;
      const char* p = bits.c_str();
      // The prefix is dropped only if something follows it. A bare "0x" stays whole, the
      // conversion stops at the x, and the check below refuses it.
      if (bits.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
      char* end = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(p, &end, 16);
      // The test of the first character keeps out blanks and signs, which strtoull would accept:
      // "-1" would otherwise turn into a huge number. "0x10" gives 16; zero is refused, as a
      // status without a bit reports nothing.
      if (!std::isxdigit(static_cast<unsigned char>(*p)) || *end || errno || v == 0 || v > 0xFFFFFFFFull) {
        *why = "--bits takes a status word in hexadecimal, 0x1 to 0xFFFFFFFF";
        return false;
      }
      r->bits = static_cast<uint32_t>(v);
      r->have_bits = true;
    } else if (!o.empty() && o[0] == '-') {
      *why = "unknown option " + o;
      return false;
    } else if (r->file.empty()) {
      r->file = o;
    } else {
      *why = std::string(USAGE);
      return false;
    }
  }
  // The comparison is true when both addresses are missing and also when both are given, so
  // exactly one of --user and --dest gets through.
  if (r->file.empty() || r->user.empty() == r->dest.empty() || !r->have_bits) {
    *why = USAGE;
    return false;
  }
  // --dest needs two parts and --user three. "dom/po" given to --user is therefore refused and not
  // taken as a report on the whole post office.
  const std::vector<std::string> parts = split(r->user.empty() ? r->dest : r->user);
  const size_t want = r->user.empty() ? 2 : 3;
  bool empty_part = false;
  for (const std::string& p : parts) empty_part = empty_part || p.empty();
  if (parts.size() != want || empty_part) {
    *why = r->user.empty() ? "--dest takes DOMAIN/PO" : "--user takes DOMAIN/PO/USER";
    return false;
  }
  r->domain = parts[0];
  r->po = parts[1];
  if (want == 3) r->user_id = parts[2];
  if (r->text.size() > STATUS_TEXT_MAX) {
    *why = "--text takes at most " + std::to_string(STATUS_TEXT_MAX) + " bytes";
    return false;
  }
  // The text is copied into the status block byte by byte without conversion to host text, so it
  // is held to characters that need none.
  for (unsigned char c : r->text)
    if (c < 0x20 || c > 0x7E) {
      *why = "--text takes printable ASCII only";
      return false;
    }
  return true;
}

// Host names compare without regard to ASCII case, as the directory does.
bool same_name(const QmfField* f, const std::string& want) {
  // The value is used as a pointer just for the two kinds of field that hold one; a missing field
  // or a number never matches. A caller may therefore read the text of a field for which this
  // returned true.
  if (!f || (f->vkind != QMF_BLOCK && f->vkind != QMF_REF) || !f->value.p) return false;
  const std::string have = CxHostToUtf8(static_cast<const uint16_t*>(f->value.p));
  if (have.size() != want.size()) return false;
  for (size_t i = 0; i < have.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(have[i])) != std::tolower(static_cast<unsigned char>(want[i])))
      return false;
  return true;
}

// A missing field and one that is not a number both count as 0. find_reported checks fields 109
// and 106 itself before it relies on them.
uint32_t number(const QmfField* f) { return f && f->vkind == QMF_NUM ? f->value.u : 0; }

// What the report is about, as the message and the correlation know it.
struct Reported {
  // Filled by find_reported and read by build_record and address. user_no and user_id keep their
  // empty values for a report on a whole destination.
  std::string msg_id;  // native text of field 111
  uint32_t n109 = 0, n106 = 0;
  uint32_t dest_no = 0, user_no = 0;
  std::vector<uint16_t> user_id;  // field 128 with its terminator
};

// Reads from the delivered message what the sender needs to match the report with it: the message
// id, its two numbers, and the destination and user numbers. It fails if the message does not
// address the given post office or user, so no report goes out about somebody the message was
// never for. The item is freed before returning, so results are copied out of it.
bool find_reported(const ReportArgs& r, MtMsg m, Reported* out, std::string* why) {
  MtDestInfo d{};
  // Type 200 marks the messages that cxhost_admin makes; they carry tasks and no recipients a
  // status could be about.
  const bool admin = mt_MsgGetDestInfo(m, &d) == QM_OK && d.type == 200;
  _QmmmFree(d.block);
  if (admin) {
    *why = r.file + ": an administration message, not one the host delivers";
    return false;
  }
  QmfField* item = nullptr;
  uint16_t kind = 0;
  if (QmRc rc = cxhost_read_item(m, &item, &kind)) {
    *why = r.file + ": no item to report on (" + cxhost_rc_words(rc) + ")";
    return false;
  }
  const QmfField* f111 = QmfLocateField(111, item);
  const QmfField* f109 = QmfLocateField(109, item);
  const QmfField* f106 = QmfLocateField(106, item);
  if (f111 && (f111->vkind == QMF_BLOCK || f111->vkind == QMF_REF) && f111->value.p) {
    const auto* p = static_cast<const char*>(f111->value.p);
    // The text need not end with a NUL, so the search for one is bounded by the size of the block,
    // or by the field's length when the field refers to memory elsewhere.
    const size_t n = f111->vkind == QMF_BLOCK ? _QmmmSize(f111->value.p) : f111->length;
    out->msg_id.assign(p, strnlen(p, n));
  }
  bool ok = true;
  if (out->msg_id.empty()) {
    *why = r.file + ": the message has no message id (field 111)";
    ok = false;
  } else if (!f109 || !f106 || f109->vkind != QMF_NUM || f106->vkind != QMF_NUM) {
    *why = r.file + ": the message has no message numbers (fields 109 and 106)";
    ok = false;
  }
  // Taken over even if the checks above failed; ok then remains false and the caller does not use
  // them.
  out->n109 = number(f109);
  out->n106 = number(f106);
  // A report on a destination names its first packet at that post office;
  // one on a user the packet that holds the user (the host may give every
  // recipient a destination of its own).
  bool dest_found = false, user_found = false, in_dest = false;
  uint32_t current_no = 0;
  if (ok)
    cxhost_walk_distribution(item, [&](const QmfField* dest, const QmfField* user) {
      // A call without a user announces a destination. For --dest the number of the first match is
      // kept: with matching packets numbered 2 and 5 the report names 2.
      if (!user) {
        in_dest = same_name(QmfLocateField(52, dest), r.domain) && same_name(QmfLocateField(71, dest), r.po);
        current_no = number(QmfLocateField(72, dest));
        if (in_dest && !dest_found && r.user_id.empty()) out->dest_no = current_no;
        dest_found = dest_found || in_dest;
        return;
      }
      const QmfField* name = QmfLocateField(128, user);
      // A user counts only inside a matching destination, since the same name may exist in another
      // post office. After the first match the others are passed over.
      if (!in_dest || user_found || r.user_id.empty() || !same_name(name, r.user_id)) return;
      user_found = true;
      out->dest_no = current_no;
      out->user_no = number(QmfLocateField(129, user));
      // The id is copied as the message has it, including its upper and lower case, and not as the
      // operator typed it. same_name has made sure that name and its text exist.
      const auto* w = static_cast<const uint16_t*>(name->value.p);
      size_t units = 0;
      while (w[units]) ++units;
      out->user_id.assign(w, w + units + 1);
    });
  QmfFreeField(item);
  // The post office is checked first, so that a wrong one is not reported as an unknown user.
  if (ok && !dest_found) {
    *why = r.file + ": the message does not address the post office " + r.domain + "/" + r.po;
    ok = false;
  } else if (ok && !r.user_id.empty() && !user_found) {
    *why = r.file + ": the message does not address the user " + r.user;
    ok = false;
  }
  return ok;
}

// The status record, in the order the host writes it.
QmRc build_record(const ReportArgs& r, const Reported& x, QmfField** rec) {
  // Builds the record from the message's own numbers and the operator's status. After a failure
  // the remaining fields are skipped, and the caller frees what was added.
  QmRc rc = QmfAddFieldNum(rec, 76, 7, 0, 1, 4);
  if (rc == QM_OK)
    rc = QmfAddFieldCopy(rec, 111, static_cast<uint16_t>(x.msg_id.size() + 1), 7, 0, x.msg_id.c_str());
  if (rc == QM_OK) rc = QmfAddFieldNum(rec, 109, 7, 0, x.n109, 2);
  if (rc == QM_OK) rc = QmfAddFieldNum(rec, 106, 7, 0, x.n106, 2);
  if (rc == QM_OK) rc = QmfAddFieldNum(rec, 72, 7, 0, x.dest_no, 2);
  // User number and id are left out in a report on a whole destination, where find_reported sets
  // neither.
  if (rc == QM_OK && x.user_no) rc = QmfAddFieldNum(rec, 129, 7, 0, x.user_no, 2);
  if (rc == QM_OK && !x.user_id.empty()) {
    // The length counts the characters, the block holds the terminator too.
    rc = QmfAddFieldCopy(rec, 128, static_cast<uint16_t>((x.user_id.size() - 1) * 2), 7, 0, x.user_id.data());
  }
  if (rc == QM_OK) rc = QmfAddFieldNum(rec, 131, 5, 0, 0, 4);
  // The same status bits are written once more into the block below, and the two copies must
  // agree.
  if (rc == QM_OK) rc = QmfAddFieldNum(rec, 131, 4, 0, r.bits, 4);
  // Cleared first, so that the handle at bytes 8 to 11 is zero and a text has its NUL: "read"
  // fills bytes 12 to 15, and byte 16 stays zero. Even a text of 32 bytes ends at byte 43 and
  // leaves the last byte as its NUL.
  unsigned char block[STATUS_BLOCK_BYTES] = {};
  const uint32_t now = static_cast<uint32_t>(CxClockNowUtc());
  std::memcpy(block, &now, 4);
  std::memcpy(block + 4, &r.bits, 4);
  std::memcpy(block + STATUS_TEXT_AT, r.text.data(), r.text.size());
  if (rc == QM_OK) rc = QmfAddFieldCopy(rec, 3, STATUS_BLOCK_BYTES, 1, 0, block);
  if (rc == QM_OK) rc = QmfAddFieldNum(rec, 103, 7, 0, 0, 4);
  return rc;
}

// Attributes, origin (the reporting post office), destination and the one
// transport recipient: the gateway, the origin of mail from the Internet.
QmRc address(const ReportArgs& r, const Reported& x, MtMsg m) {
  MtAttributes attr{};
  attr.a = 7;
  attr.b = 5;
  QmRc rc = mt_MsgSetAttributes(m, &attr);
  // These vectors must outlive the calls below, as the origin and the destination point into them.
  const std::vector<uint16_t> po = CxHostFromUtf8(r.po), dom = CxHostFromUtf8(r.domain);
  const std::vector<uint16_t> gw_po = CxHostFromUtf8(CXHOST_GATEWAY_PO);
  const std::vector<uint16_t> gw_dom = CxHostFromUtf8(CXHOST_HOST_DOMAIN);
  const std::vector<uint16_t> id = CxHostFromUtf8(x.msg_id);
  MtOriginInfo o{};
  o.flags = MT_ORIGIN_TEXT | MT_ORIGIN_PO | MT_ORIGIN_DOMAIN | MT_ORIGIN_MSGID | MT_ORIGIN_N109 | MT_ORIGIN_N106 |
            MT_ORIGIN_W72;
  // The post office stands in the sender's place too, because the report comes from the post
  // office and not from one of its users.
  o.text = po.data();
  o.po = po.data();
  o.domain = dom.data();
  o.msg_id = id.data();
  o.number109 = static_cast<uint16_t>(x.n109);
  o.number106 = static_cast<uint16_t>(x.n106);
  // The destination number stands in the envelope as well as in field 72 of the record, and
  // MT_ORIGIN_W72 in the flags announces it.
  o.word72 = static_cast<uint16_t>(x.dest_no);
  if (rc == QM_OK) rc = mt_MsgSetOriginInfo(m, &o);
  MtDestInfo d{nullptr, 3, gw_po.data(), 100};
  if (rc == QM_OK) rc = mt_MsgSetDestInfo(m, &d);
  QmfField* f = nullptr;
  if (rc == QM_OK) rc = QmfAddFieldCopy(&f, 3003, static_cast<uint16_t>(gw_po.size() * 2), 7, 0, gw_po.data());
  if (rc == QM_OK) rc = QmfAddFieldCopy(&f, 3004, static_cast<uint16_t>(gw_dom.size() * 2), 7, 0, gw_dom.data());
  // The gateway is the only recipient, so its transport index is 1.
  if (rc == QM_OK) rc = QmfAddFieldNum(&f, 3001, 7, 0, 1, 2);
  if (rc == QM_OK) rc = mt_MsgAddRecipientQMF(m, f);
  // Freed on each path, also when the message has taken the recipient.
  mt_FreeRecipientQMF(f);
  return rc;
}

// Only a regular file is opened: a directory, device or pipe is refused first.
bool regular_file(const std::string& path, std::string* why) {
  // stat follows symbolic links, so a link to a regular file is accepted. The check comes before
  // mt_FileOpen because opening a pipe could wait for a writer without end.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = path + ": not a regular file";
    return false;
  }
  return true;
}

}  // namespace

int cxhost_report(CxhostCtx& ctx, CxhostArgs args) {
  ReportArgs r;
  std::string why;
  // parse comes first and stops the check of the file when the arguments are wrong, so why holds
  // the first reason.
  if (!parse(args, &r, &why) || !regular_file(r.file, &why)) return cxhost_fail(why);
  MtMsg src = nullptr;
  QmRc rc = mt_FileOpen(r.file.c_str(), &src, 0, 0, 0, 0);
  if (rc == QM_MT_NOT_MSG_FILE) return cxhost_fail(r.file + ": not a transport message file");
  if (rc) return cxhost_fail(r.file + ": cannot open (" + cxhost_rc_words(rc) + ")");
  Reported x;
  // The result is kept in a variable so that the source message is closed before the function can
  // return. The queues are opened after this point, so a refused report leaves no trace in them.
  const bool found = find_reported(r, src, &x, &why);
  (void)mt_MsgClose(src);  // opened only to read
  if (!found) return cxhost_fail(why);

  QmfField* rec = nullptr;
  rc = build_record(r, x, &rec);
  const std::string gw = ctx.host_dir + "/gateways/" + CXHOST_GATEWAY_DIR;
  MtSessionParams p{1, 0, gw.c_str(), CXHOST_GATEWAY_ID};
  MtSession* s = nullptr;
  // why names the step that failed; the words for rc are added to it at the end, so it holds no
  // error text itself.
  if (rc == QM_OK && (rc = mt_SessionOpen(&p, &s))) why = "cannot open the queues of " + gw;
  MtMsg m = nullptr;
  if (rc == QM_OK) {
    const std::string dir = std::string(mt_SessionQueueDir(s, 0)) + "/" + STATUS_PRIORITY;
    if ((rc = mt_FileCreate(dir.c_str(), &m, 0, 0, 1, 0, 0))) why = "cannot create a message in " + dir;
  }
  if (rc == QM_OK) rc = address(r, x, m);
  QmcomMessage* enc = nullptr;
  if (rc == QM_OK) rc = QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, m);
  if (rc == QM_OK) {
    unsigned char kind_block[ITEM_KIND_BLOCK_BYTES] = {};
    // The kind has to fit the record: build_record writes field 129 under the same condition, a
    // user number other than 0.
    const uint16_t kind = x.user_no ? ITEM_KIND_USER_STATUS : ITEM_KIND_STATUS;
    std::memcpy(kind_block, &kind, 2);
    rc = QmeTransWriteTransEcl(0, enc, WRITE_FLAGS, &rec, kind_block, nullptr, nullptr);
  }
  (void)QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, nullptr);  // only frees
  QmfFreeField(rec);
  // Fetched while the handle is still valid, since both the close and the delete below end it. The
  // path is printed at the very end, once the file is queued.
  std::string path = m ? mt_MsgFilePath(m) : "";
  if (rc == QM_OK) {
    // A failure of this close counts as a failure of the whole report, unlike that of the source
    // message, from which everything had been read.
    rc = mt_MsgClose(m);
    if (rc) why = "cannot queue the status message";
  } else if (m) {
    (void)mt_MsgCloseDelete(&m, 0, 1);  // never written: nothing to remove
  }
  // The session goes last, after the message in its queue has been closed or deleted.
  if (s) (void)mt_SessionClose(s);  // only frees
  if (rc)
    return cxhost_fail((why.empty() ? std::string("cannot build the status message") : why) + ": " +
                       cxhost_rc_words(rc));
  std::printf("%s\n", path.c_str());
  return CXHOST_OK;
}
