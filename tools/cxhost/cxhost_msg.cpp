// cxhost message commands: the host side of the transport queues. `send`
// and `admin` queue messages for the gateway, `queue` lists, `dump` prints a
// message file, `drain` takes what the gateway sent into the host.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmas.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "cxhost.h"

namespace {

// The gateway's post office is used in three places: the envelope's destination, the recipient of
// an administration message and the single destination of a stored item.
constexpr const char* GATEWAY_PO = CXHOST_GATEWAY_PO;
constexpr const char* HOST_DOMAIN = CXHOST_HOST_DOMAIN;
constexpr size_t TEXT_MAX = 4096;       // subject, address, task text
// Applies to the body after its line ends are reduced as well as to each file that read_file takes
// in.
constexpr size_t BODY_MAX = 16u << 20;  // body or attachment file
// Destination numbers and transport indexes are 16-bit words.
constexpr size_t RECIPIENTS_MAX = 65535;

std::string rc_text(QmRc rc) { return cxhost_rc_words(rc); }

// Host 16-bit text of UTF-8 input. Text that would not come back as given
// (not UTF-8, a character the host has not, a line end) is refused rather
// than queued altered.
bool to_ws6(const std::string& s, std::vector<uint16_t>* out, std::string* why) {
  out->clear();
  // The length is checked before the conversion. The bound also keeps the 16-bit byte counts of
  // the field and buffer sizes made from this text small enough.
  if (s.size() > TEXT_MAX) {
    *why = "text longer than " + std::to_string(TEXT_MAX) + " bytes";
    return false;
  }
  *out = CxHostFromUtf8(s);
  // The converted text carries its terminator, which is why a bare pointer is enough here.
  // Comparing the way back with the input finds each loss: a character the host lacks returns as
  // '?', which differs from the input, while a '?' that was typed returns as itself and passes.
  std::string back = CxHostToUtf8(out->data());
  if (back != s) {
    // Shown as converted ('?' for what is missing): the input may not be UTF-8.
    *why = "\"" + back + "\" cannot be written as host text (UTF-8 of characters the host has)";
    return false;
  }
  return true;
}

// Host 8-bit text (subject, text item) of UTF-8 input, refused like to_ws6
// when it would not come back as given. CR LF counts as one line end.
bool to_host8(const std::string& s, size_t limit, std::string* out, std::string* why) {
  if (s.size() > limit) {
    *why = "text longer than " + std::to_string(limit) + " bytes";
    return false;
  }
  // The comparison further down is made with this reduced text and not with s, or each CR LF would
  // count as a loss. "a", CR, LF, "b" becomes three characters; a CR without a following LF is
  // kept and has to survive the conversion by itself.
  std::string lf;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) lf += s[i];
  *out = CxHost8FromUtf8(lf);
  const std::string back = CxHost8ToUtf8(*out);
  if (back != lf) {
    // The text may be a whole body of megabytes, so the error line shows its first 60 bytes.
    const std::string shown = back.size() > 60 ? back.substr(0, 60) + "..." : back;
    *why = "\"" + shown + "\" cannot be written as host text (UTF-8 text of characters the host has)";
    return false;
  }
  return true;
}

// Native text (attachment names) of UTF-8 input, through host text; refused
// like to_ws6 when it would not come back as given.
bool to_native(const std::string& s, std::string* out, std::string* why) {
  std::vector<uint16_t> w;
  if (!to_ws6(s, &w, why)) return false;
  // Two native bytes for each host unit and two to spare: "abc" has 4 units with its terminator,
  // which gives 10 bytes. The size is narrowed to 16 bits for the call, so a much larger TEXT_MAX
  // would not fit here.
  std::vector<char> buf(w.size() * 2 + 2);
  uint16_t len = CX_LEN_TO_NUL, room = static_cast<uint16_t>(buf.size());
  if (QmxltW6ToNative(w.data(), &len, buf.data(), &room) != QM_OK) {
    *why = "\"" + s + "\" cannot be written as native text";  // s is UTF-8: to_ws6 checked it
    return false;
  }
  // room went in as the size of the buffer and came out as the length of the native text, so it
  // sets how much is taken over.
  out->assign(buf.data(), room);
  // The way back needs at most one host unit for each native byte and one for the terminator. The
  // result is compared with the original UTF-8, because a conversion can succeed and still have
  // replaced characters.
  std::vector<uint16_t> back(out->size() + 1);
  uint16_t blen = CX_LEN_TO_NUL, broom = static_cast<uint16_t>(back.size() * 2);
  if (QmxltNativeToW6(out->c_str(), &blen, back.data(), &broom) != QM_OK || CxHostToUtf8(back.data()) != s) {
    *why = "\"" + s + "\" has characters the native code page has not";
    return false;
  }
  return true;
}

std::string gateway_dir(const CxhostCtx& ctx) { return ctx.host_dir + "/gateways/" + CXHOST_GATEWAY_DIR; }

// Closes the queues when the command returns, on whichever path. The message handle is closed or
// deleted explicitly before that, so the session outlives the messages made in its queues.
struct Session {
  MtSession* s = nullptr;
  ~Session() {
    if (s) (void)mt_SessionClose(s);  // nothing to report at exit
  }
};

// Opens the queues in the gateway's folder below the host. The handle lands in the Session, whose
// destructor then owns it; on failure the reason goes to why and the caller has to stop.
bool open_session(const CxhostCtx& ctx, Session* out, std::string* why) {
  std::string g = gateway_dir(ctx);
  MtSessionParams p{1, 0, g.c_str(), CXHOST_GATEWAY_ID};
  QmRc rc = mt_SessionOpen(&p, &out->s);
  if (rc) *why = "cannot open the queues of " + g + ": " + rc_text(rc);
  return rc == QM_OK;
}

// Only a regular file is read, and never more than the limit and one byte:
// a directory, a device (/dev/zero) or a pipe is refused before any read.
bool read_file(const std::string& path, std::vector<unsigned char>* out, std::string* why) {
  // O_NONBLOCK makes the open of a pipe without a writer return at once where it would otherwise
  // wait, and O_NOCTTY keeps a terminal from becoming the controlling one. The kind of file is
  // then checked on the open descriptor, so the check and the reads are about the same file even
  // if the path changes in between.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = path + ": not a regular file" + (S_ISDIR(st.st_mode) ? " (a directory)" : "");
    return false;
  }
  out->clear();
  unsigned char buf[65536];
  bool ok = true;
  // Reading goes one byte past the limit to tell a full file from one that is too large: 16777216
  // bytes pass, and a read that reaches 16777217 stops the loop and is refused below. A file that
  // grows while it is read cannot exceed that either.
  while (out->size() <= BODY_MAX) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, BODY_MAX + 1 - out->size()));
    // A read interrupted by a signal has delivered nothing and is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = path + ": " + std::strerror(errno);
      ok = false;
    }
    if (n <= 0) break;
    out->insert(out->end(), buf, buf + n);
  }
  close(fd);
  if (ok && out->size() > BODY_MAX) {
    *why = path + ": larger than " + std::to_string(BODY_MAX) + " bytes";
    ok = false;
  }
  return ok;
}

// The length is in bytes and includes the terminator: "ab" is 3 units, so 6 bytes. Envelope
// recipients pass type 7 and the other callers leave it at 1. The caller keeps the text short
// enough for the 16-bit length, which to_ws6 sees to.
QmRc add_ws6(QmfField** rec, uint16_t id, const std::vector<uint16_t>& t, uint8_t type = 1) {
  return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(t.size() * 2), type, 0, t.data());
}

// ---- send

using SendArgs = CxhostMessage;

// Turns the arguments into a message description without touching the queues or the directory.
// Addresses stay as typed; resolving them is the caller's task. On false, why holds the reason and
// the description may be partly filled.
bool parse_send(CxhostArgs a, SendArgs* s, std::string* why) {
  // Options that take one value: a second one is refused by name, never
  // silently taken over the first.
  static const char* const SINGLE[] = {"--from",  "--subject",  "--body",       "--body-file",
                                       "--class", "--priority", "--deliver-at", "--status-request"};
  std::vector<std::string> seen;
  for (size_t i = 0; i < a.size(); ++i) {
    std::string o = a[i];
    if (std::find_if(std::begin(SINGLE), std::end(SINGLE), [&](const char* n) { return o == n; }) !=
        std::end(SINGLE)) {
      // Both body options share one key, so --body followed by --body-file is refused just like
      // the same option given twice.
      std::string key = o == "--body-file" ? "--body" : o;
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        *why = key == "--body" ? "give one of --body and --body-file, once" : o + " given twice";
        return false;
      }
      seen.push_back(key);
    }
    // Takes the argument after the option and moves i onto it, so that the loop goes on behind the
    // value. The value may itself begin with a dash, which lets a subject or body do so.
    auto value = [&](std::string* v) {
      if (i + 1 >= a.size()) {
        *why = o + " needs a value";
        return false;
      }
      *v = a[++i];
      return true;
    };
    std::string v;
    if (o == "--from") {
      if (!value(&s->from)) return false;
    } else if (o == "--to" || o == "--cc") {
      int type = o == "--to" ? 1 : 2;
      size_t before = s->rcpts.size();
      // An address list runs up to the next argument with a leading dash: "--to anna bert --cc
      // carl" gives two recipients of type 1 and one of type 2. An empty argument does not end the
      // list but is refused, as it is more likely an unset shell variable than an address.
      while (i + 1 < a.size() && a[i + 1][0] != '-') {
        if (!a[i + 1][0]) {
          *why = o + ": an empty address";
          return false;
        }
        s->rcpts.push_back({a[++i], type});
      }
      if (s->rcpts.size() == before) {
        *why = o + " needs an address";
        return false;
      }
    } else if (o == "--subject") {
      if (!value(&s->subject)) return false;
      s->have_subject = true;
    } else if (o == "--body") {
      if (!value(&s->body)) return false;
      s->have_body = true;
    } else if (o == "--body-file") {
      std::vector<unsigned char> b;
      if (!value(&v) || !read_file(v, &b, why)) return false;
      // The file's bytes become the body unchanged; whether they are UTF-8 the host can hold shows
      // later in to_host8.
      s->body.assign(b.begin(), b.end());
      s->have_body = true;
    } else if (o == "--attach") {
      // Read now as well, so that a bad file is refused before anything is queued.
      std::vector<unsigned char> b;
      if (!value(&v) || !read_file(v, &b, why)) return false;
      s->attach.push_back(v);
    } else if (o == "--class") {
      if (!value(&v)) return false;
      // The names map to separate bits of the class word that build_item writes as field 76.
      const std::pair<const char*, uint32_t> classes[] = {
          {"mail", 1}, {"note", 2}, {"task", 4}, {"appt", 8}, {"phone", 16}};
      auto it = std::find_if(std::begin(classes), std::end(classes), [&](auto& c) { return v == c.first; });
      if (it == std::end(classes)) {
        *why = "unknown class \"" + v + "\" (mail, note, task, appt, phone)";
        return false;
      }
      s->cls = it->second;
    } else if (o == "--deliver-at") {
      char* end = nullptr;
      if (!value(&v)) return false;
      errno = 0;
      const unsigned long long at = std::strtoull(v.c_str(), &end, 10);
      // strtoull alone would accept leading blanks and a sign, so the first character must be a
      // digit; *end refuses trailing text and errno a number too large for the type. Zero is
      // refused because build_item takes 0 as no delivery time.
      if (v.empty() || v[0] < '0' || v[0] > '9' || *end || errno || at == 0 || at > 0xFFFFFFFFull) {
        *why = "--deliver-at takes calendar seconds from 1 to 4294967295";
        return false;
      }
      s->deliver_at = static_cast<uint32_t>(at);
    } else if (o == "--status-request") {
      char* end = nullptr;
      if (!value(&v)) return false;
      const unsigned long n = std::strtoul(v.c_str(), &end, 10);
      // Overflow needs no errno test here, as strtoul then returns its largest value, which is
      // over 255. Zero is a valid request: add_origin writes field 115 for 0 and above and leaves
      // it out for a negative number.
      if (v.empty() || v[0] < '0' || v[0] > '9' || *end || n > 255) {
        *why = "--status-request takes 0 to 255";
        return false;
      }
      s->status_request = static_cast<int>(n);
    } else if (o == "--priority") {
      // One digit is required because cxhost_send uses the number as the name of the queue's
      // subdirectory too, besides writing it as field 112.
      if (!value(&v) || v.size() != 1 || v[0] < '0' || v[0] > '7') {
        *why = "--priority takes 0 to 7";
        return false;
      }
      s->priority = static_cast<unsigned>(v[0] - '0');
    } else {
      *why = "unknown option " + o;
      return false;
    }
  }
  // Subject and body have flags of their own, so that an empty text given on purpose is accepted;
  // an empty sender is not.
  if (s->from.empty() || s->rcpts.empty() || !s->have_subject || !s->have_body) {
    *why =
        "usage: send --from USER --to ADDRESS... [--cc ...] --subject TEXT "
        "(--body TEXT | --body-file FILE) [--attach FILE]... [--class C] [--priority N] "
        "[--deliver-at SECONDS] [--status-request N]";
    return false;
  }
  if (s->rcpts.size() > RECIPIENTS_MAX) {
    *why = "more than " + std::to_string(RECIPIENTS_MAX) + " recipients";
    return false;
  }
  return true;
}

// Builds an attachment from copies of the bytes and the name, so the caller's buffers may go away
// afterwards. The caller owns the result until a record takes it and must call its destroy
// function if that fails. Null means there was no memory, and nothing is left to free.
CxeAttachment* memory_attachment(uint16_t kind, const void* bytes, size_t n, const std::string& name) {
  CxeAttachment* a = CxeAttachmentNew();
  if (!a) return nullptr;
  a->kind = kind;
  a->data_size = static_cast<uint32_t>(n);
  a->data_mem = _QmmmAlloc(n);
  a->display_name = _QmmmAlloc(name.size() + 1);
  if (!a->data_mem || !a->display_name) {
    a->head.destroy(a);
    return nullptr;
  }
  // An empty file gives n = 0, and its vector may then have a null data pointer, which memcpy must
  // not be given.
  if (n) std::memcpy(a->data_mem, bytes, n);
  std::memcpy(a->display_name, name.c_str(), name.size() + 1);
  return a;
}

// The length counts the terminating NUL: a subject "Hi" is stored as 3 bytes.
QmRc add_host8(QmfField** rec, uint16_t id, const std::string& t) {
  return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(t.size() + 1), 1, 0, t.c_str());
}

// One destination packet (72, 52, 71) with one user packet (129 = 1, 44,
// 42057 = 6, 131 = 0, 128) appended to the distribution.
QmRc add_destination(QmdlList** dist, uint32_t number, const std::string& domain, const std::string& po,
                     const std::string& name, int type, std::string* why) {
  std::vector<uint16_t> t;
  QmfField* dp = nullptr;
  // The fields are collected in a record, packed into one block and put into the list; the record
  // and the block are freed after each of the two rounds. A failure sets rc, the remaining steps
  // are skipped, and control still runs through the frees to the single return.
  QmRc rc = QmfAddFieldNum(&dp, 72, 1, 0, number, 2);
  // An empty domain or post office leaves its field out altogether; it is not written as an empty
  // text.
  if (rc == QM_OK && !domain.empty()) rc = to_ws6(domain, &t, why) ? add_ws6(&dp, 52, t) : QmRc{QM_BAD_PATH};
  if (rc == QM_OK && !po.empty()) rc = to_ws6(po, &t, why) ? add_ws6(&dp, 71, t) : QmRc{QM_BAD_PATH};
  void* pkt = nullptr;
  if (rc == QM_OK) rc = QmePutStructFields(QME_PKT_DEST, dp, &pkt);
  QmfFreeField(dp);
  QmdlList* cur = nullptr;
  // cur receives the list position of the new destination. The user packet is inserted there
  // further down, which ties the user to this destination.
  if (rc == QM_OK) rc = QmeInsertHostPkt(pkt, dist, 5, &cur);
  _QmmmFree(pkt);
  // The last free of this function is reached even when the user packet was never made, so the
  // pointer to the block just freed must not remain.
  pkt = nullptr;
  QmfField* up = nullptr;
  if (rc == QM_OK) rc = to_ws6(name, &t, why) ? add_ws6(&up, 128, t) : QmRc{QM_BAD_PATH};
  // Each destination made here has a single user, so the user's number is 1 whatever the
  // destination's number is. The report command reads both numbers back to name the recipient.
  if (rc == QM_OK) rc = QmfAddFieldNum(&up, 129, 1, 0, 1, 2);
  if (rc == QM_OK) rc = QmfAddFieldNum(&up, 44, 1, 0, static_cast<uint32_t>(type), 2);
  if (rc == QM_OK) rc = QmfAddFieldNum(&up, 42057, 1, 0, 6, 2);
  if (rc == QM_OK) rc = QmfAddFieldNum(&up, 131, 1, 0, 0, 4);
  if (rc == QM_OK) rc = QmePutStructFields(QME_PKT_USER, up, &pkt);
  QmfFreeField(up);
  if (rc == QM_OK) rc = QmeInsertItemPkt(pkt, *dist, cur);
  _QmmmFree(pkt);
  return rc;
}

// The item: class, subject, date, priority, the body as a text item, the
// attachments, and the distribution: a destination packet per recipient as
// the host's mail server writes it, or without resolved recipients (a
// stored item) one destination with a user per recipient.
QmRc build_item(const SendArgs& s, const std::vector<CxhostRecipient>* rcpts, QmfField** rec, std::string* why) {
  // Both texts are converted before the first field is added, so unusable text leaves the record
  // untouched. After a later failure the record may hold some fields, and the caller frees it.
  std::string subject, body;
  if (!to_host8(s.subject, TEXT_MAX, &subject, why) || !to_host8(s.body, BODY_MAX, &body, why)) return QM_BAD_PATH;
  QmRc rc = QmfAddFieldNum(rec, 76, 1, 0, s.cls, 4);
  if (rc == QM_OK) rc = add_host8(rec, 116, subject);
  if (rc == QM_OK) rc = QmfAddFieldNum(rec, 45, 1, 0, static_cast<uint32_t>(CxClockNowUtc()), 4);
  if (rc == QM_OK) rc = QmfAddFieldNum(rec, 112, 1, 0, s.priority, 2);
  if (rc == QM_OK && s.deliver_at) rc = QmfAddFieldNum(rec, 51, 1, 0, s.deliver_at, 4);
  // A text item's data ends with one NUL that belongs to no reader's output.
  body += '\0';
  // The size includes the NUL added just above: the body "Hi" makes 3 bytes. Kind 4 under field
  // 42001 is the text item, while attached files use kind 1 under field 42002.
  CxeAttachment* text = rc ? nullptr : memory_attachment(4, body.data(), body.size(), "body.txt");
  if (rc == QM_OK && !text) rc = QM_NO_MEMORY;
  // On success the record owns the attachment and frees it with itself; it is destroyed here just
  // when the record did not take it.
  if (rc == QM_OK && (rc = QmfAddFieldObject(rec, 42001, 1, 0, &text->head))) text->head.destroy(text);
  for (const std::string& path : s.attach) {
    if (rc) break;
    std::vector<unsigned char> bytes;
    // The file was read once while the options were parsed, but only its path was kept. It may
    // have vanished or changed since then, so this read can still fail.
    if (!read_file(path, &bytes, why)) return QM_NOT_FOUND;
    std::string name;
    // Recipients see the bare file name, without the sender's folders: "/tmp/a.txt" becomes
    // "a.txt". Without a slash rfind gives npos, and npos + 1 wraps to 0, which takes the whole
    // path.
    if (!to_native(path.substr(path.rfind('/') + 1), &name, why)) return QM_BAD_PATH;
    CxeAttachment* a = memory_attachment(1, bytes.data(), bytes.size(), name);
    if (!a) return QM_NO_MEMORY;
    if ((rc = QmfAddFieldObject(rec, 42002, 1, 0, &a->head))) a->head.destroy(a);
  }
  QmdlList* dist = nullptr;
  if (rcpts) {
    // Destinations are numbered from 1 in the order of the recipients. address uses the same i + 1
    // as transport index, so the two loops have to stay in step.
    for (size_t i = 0; rc == QM_OK && i < rcpts->size(); ++i) {
      const CxhostRecipient& r = (*rcpts)[i];
      rc = add_destination(&dist, static_cast<uint32_t>(i + 1), r.domain, r.po, r.name, r.type, why);
    }
  } else {
    QmdlList* cur = nullptr;
    QmfField* dp = nullptr;
    std::vector<uint16_t> t;
    std::string ignored;
    // A stored item has addresses that were not resolved, so a single destination numbered 1 with
    // the gateway's post office holds them all.
    if (rc == QM_OK) rc = QmfAddFieldNum(&dp, 72, 1, 0, 1, 2);
    if (rc == QM_OK && to_ws6(GATEWAY_PO, &t, &ignored)) rc = add_ws6(&dp, 3003, t);
    void* pkt = nullptr;
    if (rc == QM_OK) rc = QmePutStructFields(QME_PKT_DEST, dp, &pkt);
    QmfFreeField(dp);
    if (rc == QM_OK) rc = QmeInsertHostPkt(pkt, &dist, 5, &cur);
    _QmmmFree(pkt);
    // Here the users share one destination and are numbered from 1 within it, and the address
    // stands as typed in field 128. The recipient type goes into field 9, where add_destination
    // uses field 44.
    for (size_t i = 0; rc == QM_OK && i < s.rcpts.size(); ++i) {
      QmfField* up = nullptr;
      if (!to_ws6(s.rcpts[i].first, &t, why)) rc = QM_BAD_PATH;
      if (rc == QM_OK) rc = add_ws6(&up, 128, t);
      if (rc == QM_OK) rc = QmfAddFieldNum(&up, 129, 1, 0, static_cast<uint32_t>(i + 1), 2);
      if (rc == QM_OK) rc = QmfAddFieldNum(&up, 9, 1, 0, static_cast<uint32_t>(s.rcpts[i].second), 2);
      if (rc == QM_OK) rc = QmePutStructFields(QME_PKT_USER, up, &pkt);
      QmfFreeField(up);
      if (rc == QM_OK) rc = QmeInsertItemPkt(pkt, dist, cur);
      _QmmmFree(pkt);
    }
  }
  // The list is handed to the record last, when it is complete. From then on it belongs to the
  // record.
  if (rc == QM_OK && dist) rc = QmfAddFieldObject(rec, QME_PKT_DEST, 1, 0, QmdlObject(dist));
  if (rc) QmdlDestroy(&dist);  // not taken by the record
  return rc;
}

// The origin of a message from the host: the sender's fields 107, 110, 114
// and 61, the message id 111 and the counter's 106 and 109, and 115 when a
// status was asked for.
QmRc add_origin(const SendArgs& s, const CxhostSender& from, const std::string& msg_id, uint32_t counter,
                QmfField** rec, std::string* why) {
  // The texts are converted first, so a name that cannot be written adds no field at all.
  std::vector<uint16_t> dom, po, user;
  std::string display;
  if (!to_ws6(from.domain, &dom, why) || !to_ws6(from.po, &po, why) || !to_ws6(from.user, &user, why) ||
      !to_host8(from.display, TEXT_MAX, &display, why))
    return QM_BAD_PATH;
  QmRc rc = add_ws6(rec, 107, dom);
  if (rc == QM_OK) rc = add_ws6(rec, 110, po);
  if (rc == QM_OK) rc = add_ws6(rec, 114, user);
  if (rc == QM_OK) rc = add_host8(rec, 61, display);
  if (rc == QM_OK) rc = add_host8(rec, 111, msg_id);
  // Both numbers come from one counter: 70003 gives 3 for field 106 (70003 mod 25) and 4467 for
  // field 109 (the low 16 bits). address derives the envelope's numbers in the same way, and the
  // two must agree.
  if (rc == QM_OK) rc = QmfAddFieldNum(rec, 106, 1, 0, counter % 25, 2);
  if (rc == QM_OK) rc = QmfAddFieldNum(rec, 109, 1, 0, counter & 0xFFFF, 2);
  if (rc == QM_OK && s.status_request >= 0)
    rc = QmfAddFieldNum(rec, 115, 1, 0, static_cast<uint32_t>(s.status_request), 4);
  return rc;
}

// Envelope of a message from the host to the gateway: the origin, and one
// transport recipient per recipient the gateway delivers (3001 its index,
// 3004 domain, 3003 post office, 3002 the address when there is one).
QmRc address(MtMsg m, uint16_t type, const CxhostSender& from, const std::string& msg_id, uint32_t counter,
             const std::vector<CxhostRecipient>& rcpts, std::string* why) {
  // These vectors hold the texts that d and o point to, so they have to live until the calls that
  // set the destination and the origin have been made.
  std::vector<uint16_t> gw, po, dom, sender, id;
  if (!to_ws6(GATEWAY_PO, &gw, why) || !to_ws6(from.po, &po, why) || !to_ws6(from.domain, &dom, why) ||
      !to_ws6(from.user, &sender, why) || !to_ws6(msg_id, &id, why))
    return QM_BAD_PATH;
  // The type tells the two uses apart: cxhost_send passes 100 and cxhost_admin 200, and the report
  // command refuses a message of type 200.
  MtDestInfo d{nullptr, 3, gw.data(), type};
  QmRc rc = mt_MsgSetDestInfo(m, &d);
  MtOriginInfo o{};
  o.flags = MT_ORIGIN_TEXT | MT_ORIGIN_PO | MT_ORIGIN_DOMAIN | MT_ORIGIN_MSGID | MT_ORIGIN_N109 | MT_ORIGIN_N106;
  o.text = sender.data();
  o.po = po.data();
  o.domain = dom.data();
  o.msg_id = id.data();
  o.number109 = static_cast<uint16_t>(counter & 0xFFFF);
  o.number106 = static_cast<uint16_t>(counter % 25);
  if (rc == QM_OK) rc = mt_MsgSetOriginInfo(m, &o);
  if (rc == QM_OK) rc = mt_MsgSetLifeCount(m, 0);
  for (size_t i = 0; rc == QM_OK && i < rcpts.size(); ++i) {
    const CxhostRecipient& r = rcpts[i];
    // Recipients that need no transport are skipped but keep their place in the count. With three
    // recipients of which the second is skipped, field 3001 is 1 and then 3, matching the
    // destination numbers in the item.
    if (!r.transport) continue;
    std::vector<uint16_t> rd, rp, addr;
    if (!to_ws6(r.domain, &rd, why) || !to_ws6(r.po, &rp, why) || !to_ws6(r.address, &addr, why))
      return QM_BAD_PATH;
    QmfField* f = nullptr;
    rc = QmfAddFieldNum(&f, 3001, 7, 0, static_cast<uint32_t>(i + 1), 2);
    if (rc == QM_OK && !r.address.empty()) {
      addr.push_back(0);  // an element list ends with an empty element
      rc = QmfAddFieldCopy(&f, 3002, static_cast<uint16_t>(addr.size() * 2), 7, 0, addr.data());
    }
    if (rc == QM_OK) rc = add_ws6(&f, 3003, rp, 7);
    if (rc == QM_OK) rc = add_ws6(&f, 3004, rd, 7);
    if (rc == QM_OK) rc = mt_MsgAddRecipientQMF(m, f);
    // The record is freed here whether or not the message accepted the recipient, so f never
    // survives a round of the loop.
    mt_FreeRecipientQMF(f);
  }
  return rc;
}

// 12 characters: the time and the counter's low 16 bits, in hexadecimal.
std::string new_msg_id(uint32_t counter) {
  char b[24];
  // For counter 70003 the last four digits are 1173, which is 4467 in hexadecimal. Two messages
  // made in the same second differ by these digits as long as their counters differ in the low 16
  // bits.
  std::snprintf(b, sizeof b, "%08X%04X", static_cast<unsigned>(CxClockNowUtc()), counter & 0xFFFF);
  return b;
}

// Ends a message that was built completely. The path is fetched first because the handle is gone
// after the close, and it is printed after the close has succeeded, so a script that reads the
// output sees no file that was not queued.
int finish_queued(MtMsg m, const char* what) {
  std::string path = mt_MsgFilePath(m);
  QmRc rc = mt_MsgClose(m);
  if (rc) return cxhost_fail(std::string("cannot queue the ") + what + ": " + rc_text(rc));
  std::printf("queued %s\n", path.c_str());
  return CXHOST_OK;
}

}  // namespace

bool cxhost_parse_message(CxhostArgs args, CxhostMessage* m, std::string* why) { return parse_send(args, m, why); }

QmRc cxhost_build_item(const CxhostMessage& m, const std::vector<CxhostRecipient>* rcpts, QmfField** rec,
                       std::string* why) {
  return build_item(m, rcpts, rec, why);
}

// Order matters here: the arguments are parsed, the names resolved and the item built, then the
// counter is drawn, and the file is created after that. A failure up to the item therefore uses no
// message number.
int cxhost_send(CxhostCtx& ctx, CxhostArgs args) {
  SendArgs s;
  std::string why;
  if (!parse_send(args, &s, &why)) return cxhost_fail(why);
  CxhostSender from;
  std::vector<CxhostRecipient> rcpts;
  if (!cxhost_resolve_sender(ctx, s.from, &from, &why) || !cxhost_resolve_recipients(ctx, s.rcpts, &rcpts, &why))
    return cxhost_fail(why);
  // Everything the caller gave is checked before the counter moves or a file exists.
  QmfField* item = nullptr;
  QmRc rc = build_item(s, &rcpts, &item, &why);
  if (rc) {
    QmfFreeField(item);
    return cxhost_fail(why.empty() ? "cannot build the message: " + rc_text(rc) : why);
  }
  uint32_t counter = 0;
  if (!cxhost_next_counter(ctx, &counter, &why)) {
    QmfFreeField(item);
    return cxhost_fail(why);
  }
  const std::string msg_id = new_msg_id(counter);
  // The origin comes after the item because it needs the counter, which is drawn once the rest is
  // known to be good. Its fields are added to the same record.
  rc = add_origin(s, from, msg_id, counter, &item, &why);
  Session ses;
  if (rc == QM_OK && !open_session(ctx, &ses, &why)) rc = QM_BAD_PATH;
  MtMsg m = nullptr;
  if (rc == QM_OK) {
    // The queue has a subdirectory for each priority, so --priority 4 puts the file into the one
    // named 4.
    std::string dir = std::string(mt_SessionQueueDir(ses.s, 0)) + "/" + std::to_string(s.priority);
    rc = mt_FileCreate(dir.c_str(), &m, 0, 0, 1, 0, 0);
    if (rc) why = "cannot create a message in " + dir + ": " + rc_text(rc);
  }
  // The envelope repeats sender, message id and numbers from the item's origin in the form the
  // transport reads.
  if (rc == QM_OK) rc = address(m, 100, from, msg_id, counter, rcpts, &why);
  QmcomMessage* enc = nullptr;
  if (rc == QM_OK) rc = QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, m);
  if (rc == QM_OK) rc = QmeTransWriteTransEcl(0, enc, 0x4402, &item, nullptr, nullptr, nullptr);
  (void)QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, nullptr);  // only frees
  // The record stays with this function after writing, so it is freed on success and on failure
  // alike.
  QmfFreeField(item);
  if (rc) {
    if (m) (void)mt_MsgCloseDelete(&m, 0, 1);  // never written: nothing to remove
    return cxhost_fail(why.empty() ? "cannot build the message: " + rc_text(rc) : why);
  }
  return finish_queued(m, "message");
}

// admin TASK [ARG...] [+ TASK [ARG...]]...: one administration message.
int cxhost_admin(CxhostCtx& ctx, CxhostArgs args) {
  // The sender: a user of the demo post office, its first administrator
  // unless --from names another.
  std::string from_user = "postmaster";
  size_t first = 0;
  if (args.size() >= 2 && std::strcmp(args[0], "--from") == 0) {
    from_user = args[1];
    first = 2;
  }
  if (args.size() <= first || from_user.empty())
    return cxhost_fail("usage: admin [--from USER] TASK [ARG...] [+ TASK [ARG...]]...");
  // Starts with one empty task, and each "+" opens another: "6020 + 4111 abc" gives two tasks, the
  // second with one text. A "+" at the end or two in a row leave an empty task, which the number
  // check below refuses.
  std::vector<std::vector<std::string>> tasks(1);
  for (char* a : args.subspan(first)) {
    if (std::strcmp(a, "+") == 0)
      tasks.emplace_back();
    else
      tasks.back().push_back(a);
  }
  std::string why;
  CxhostSender sender;
  if (!cxhost_resolve_sender(ctx, from_user, &sender, &why)) return cxhost_fail(why);
  Session ses;
  if (!open_session(ctx, &ses, &why)) return cxhost_fail(why);
  QmasSession* as = nullptr;
  // The administration session works on the queue session and is closed before it: explicitly
  // further down, while ses closes when the function returns.
  if (QmRc rc = QmasSessionOpen(ses.s, nullptr, &as)) return cxhost_fail("admin session: " + rc_text(rc));
  QmasMsg* am = nullptr;
  QmRc rc = QmasMsgCreate(as, &am);
  for (const auto& t : tasks) {
    if (rc) break;
    char* end = nullptr;
    unsigned long n = t.empty() ? 0 : std::strtoul(t[0].c_str(), &end, 10);
    // An empty task is tested first, because end is still null in that case and must not be read.
    // The upper bound is that of the 16-bit task number.
    if (t.empty() || *end || n == 0 || n > 0xFFFF) {
      why = "a task is a number from 1 to 65535";
      rc = QM_BAD_PATH;
      break;
    }
    for (size_t i = 1; i < t.size(); ++i)
      if (t[i].size() > TEXT_MAX) {
        why = "task text longer than " + std::to_string(TEXT_MAX) + " bytes";
        rc = QM_BAD_PATH;
      }
    if (rc) break;
    // The form of the data depends on the task number: one text, two texts, or for other tasks the
    // arguments joined by blanks, so "6102 a b" would pass "a b" and "6102" alone an empty text.
    // Missing texts become empty ones; texts beyond those a task takes are ignored.
    QmasTextTask one{0, t.size() > 1 ? t[1].c_str() : ""};
    QmasText2Task two{0, t.size() > 1 ? t[1].c_str() : "", t.size() > 2 ? t[2].c_str() : ""};
    std::string joined;
    for (size_t i = 1; i < t.size(); ++i) joined += (i > 1 ? " " : "") + t[i];
    QmasTask task{static_cast<uint16_t>(n), 0, 0, nullptr, nullptr, {}};
    if (n == QMAS_TASK_TEXT_A || n == QMAS_TASK_TEXT_B) {
      task.data = &one;
      task.length = sizeof one;
    } else if (n == QMAS_TASK_TEXT2) {
      task.data = &two;
      task.length = sizeof two;
    } else if (n == QMAS_TASK_REPORT || n == QMAS_TASK_STATUS) {
      // These two numbers are answers that travel from the gateway to the host, so they are
      // refused here instead of being queued the wrong way round.
      why = "task " + t[0] + " is one the gateway sends, not one it is given";
      rc = QM_BAD_PATH;
      break;
    } else {
      task.data = joined.data();
      task.length = static_cast<uint32_t>(joined.size());
    }
    rc = QmasTaskCreate(am, &task);
  }
  // Administration messages have no priority option and go into subdirectory 0 of the queue.
  std::string dir = std::string(mt_SessionQueueDir(ses.s, 0)) + "/0";
  MtMsg m = nullptr;
  if (rc == QM_OK) rc = mt_FileCreate(dir.c_str(), &m, 0, 0, 1, 0, 0);
  // Addressed to the gateway itself: its post office and domain as recipient.
  uint32_t counter = 0;
  if (rc == QM_OK && !cxhost_next_counter(ctx, &counter, &why)) rc = QM_BAD_PATH;
  if (rc == QM_OK) {
    CxhostRecipient gw;
    gw.transport = true;
    gw.domain = HOST_DOMAIN;
    gw.po = GATEWAY_PO;
    // With a single recipient the transport index is 1. Its address is empty, so field 3002 is
    // left out and the envelope names just the post office and domain.
    rc = address(m, 200, sender, new_msg_id(counter), counter, {gw}, &why);
  }
  // The tasks collected in am are written into the message that already has its envelope; after
  // this am is no longer needed, and finish_queued closes m.
  if (rc == QM_OK) rc = QmasMsgWrite(am, m);
  (void)QmasMsgClose(am);      // only frees
  (void)QmasSessionClose(as);  // only frees
  if (rc) {
    if (m) (void)mt_MsgCloseDelete(&m, 0, 1);  // never written
    return cxhost_fail(why.empty() ? "cannot build the administration message: " + rc_text(rc) : why);
  }
  return finish_queued(m, "administration message");
}
