// Administration task messages and status replies.
#include "cxenv1a/qmas.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cxenv1a/diag.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "mt_private.h"
#include "qme_private.h"
#include "qmrec_private.h"

// Packs administration tasks into the body of a transport message, unpacks them again and builds
// status replies. When sending, QmasTaskCreate appends a task's byte form to a QmasMsg, and
// QmasMsgWrite puts the finished stream into the transport body. When receiving, QmasBodyOpen
// joins the task packets and decodes the whole stream at once, and the read calls then step
// through the result. Tasks that hold pointers to texts travel with offsets instead, which
// task_bytes writes and task_from_bytes turns back into pointers.
struct QmasSession {
  MtSession* transport;
  std::string work_dir;
};

// Owns the blocks behind tasks as well as the records. QmasTaskReadNext hands out shallow copies,
// so their pointers are good only until QmasBodyClose.
struct QmasBody {
  std::vector<QmasTask> tasks;
  std::vector<QmfField*> records;  // 6021 records the body owns
  size_t next = 0;
};

struct QmasMsg {
  QmrecBuf tasks;  // the packet stream without its count
  uint16_t count = 0;
  const void* auth = nullptr;
};

namespace {

// task_bytes and task_from_bytes both branch on this test, so a new task number whose data holds
// pointers must be added here; otherwise raw addresses would go into the message.
bool has_pointers(uint16_t n) {
  return n == QMAS_TASK_TEXT_A || n == QMAS_TASK_TEXT_B || n == QMAS_TASK_TEXT2 || n == QMAS_TASK_REPORT;
}

// Byte form of a task's data: pointer tasks get offsets (0 = none) into
// their own bytes, texts after the fixed part.
QmRc task_bytes(const QmasTask& t, QmrecBuf& out) {
  if (!has_pointers(t.number)) {
    if (t.length && !t.data) return QM_NO_MEMORY;
    qmrec_put_bytes(out, t.data, t.length);
    return QM_OK;
  }
  if (!t.data) return QM_NO_MEMORY;
  if (t.number == QMAS_TASK_REPORT) {
    const auto* r = static_cast<const QmasReportTask*>(t.data);
    qmrec_put16(out, r->zero);
    return qmrec_write(r->record, nullptr, 0, out);
  }
  uint16_t word = 0;
  const char* texts[2] = {};
  size_t n = 1;
  if (t.number == QMAS_TASK_TEXT2) {
    const auto* d = static_cast<const QmasText2Task*>(t.data);
    word = d->word;
    texts[0] = d->first;
    texts[1] = d->second;
    n = 2;
  } else {
    const auto* d = static_cast<const QmasTextTask*>(t.data);
    word = d->word;
    texts[0] = d->text;
  }
  qmrec_put16(out, word);
  // Two bytes for the word and four per offset. For QMAS_TASK_TEXT2 with "ab" and "c", fixed is
  // 10, the offsets are 10 and 13, and the total is 15 bytes; with a null first text its offset is
  // 0 and "c" moves to 10.
  size_t fixed = 2 + 4 * n;
  size_t at = fixed;
  for (size_t i = 0; i < n; ++i) {
    qmrec_put32(out, texts[i] ? static_cast<uint32_t>(at) : 0);
    if (texts[i]) at += std::strlen(texts[i]) + 1;
  }
  for (size_t i = 0; i < n; ++i)
    if (texts[i]) qmrec_put_bytes(out, texts[i], std::strlen(texts[i]) + 1);
  return QM_OK;
}

// A text at `off` of the task bytes, ended inside them; null for offset 0.
bool text_at(std::span<const unsigned char> b, uint32_t off, size_t fixed, size_t* at_r) {
  if (off == 0) {
    *at_r = 0;
    return true;
  }
  // An offset below fixed would point into the word or the offsets themselves; with two texts the
  // smallest one accepted is 10.
  if (off < fixed || off >= b.size()) return false;
  if (!std::memchr(b.data() + off, 0, b.size() - off)) return false;
  *at_r = off;
  return true;
}

// Rebuilds a task's native data in one block (texts inside the block).
QmRc task_from_bytes(QmasBody& body, uint16_t number, std::span<const unsigned char> b, QmasTask* t) {
  const QmRc bad = QM_MT_BODY_UNREADABLE;
  *t = {};
  t->number = number;
  if (!has_pointers(number)) {
    void* block = _QmmmAlloc(b.size());
    if (!block) return QM_NO_MEMORY;
    if (!b.empty()) std::memcpy(block, b.data(), b.size());
    t->handle = t->data = block;
    t->length = static_cast<uint32_t>(b.size());
    return QM_OK;
  }
  if (number == QMAS_TASK_REPORT) {
    if (b.size() < 2) return bad;
    QmfField* rec = nullptr;
    if (qmrec_read(b.subspan(2), nullptr, 0, bad, &rec)) return bad;
    auto* r = static_cast<QmasReportTask*>(_QmmmAllocLocked(sizeof(QmasReportTask)));
    if (!r) {
      QmfFreeField(rec);
      return QM_NO_MEMORY;
    }
    r->zero = qmrec_get16(b.data());
    r->record = rec;
    // From here the body frees the record, since freeing the task's block does not reach it.
    body.records.push_back(rec);
    t->handle = t->data = r;
    t->length = sizeof *r;
    return QM_OK;
  }
  size_t n = number == QMAS_TASK_TEXT2 ? 2 : 1;
  size_t fixed = 2 + 4 * n;
  if (b.size() < fixed) return bad;
  size_t at[2] = {};
  for (size_t i = 0; i < n; ++i)
    if (!text_at(b, qmrec_get32(b.data() + 2 + 4 * i), fixed, &at[i])) return bad;
  size_t head = n == 2 ? sizeof(QmasText2Task) : sizeof(QmasTextTask);
  // One block holds the native struct followed by a copy of the task bytes. Offsets count from the
  // start of those bytes, so the copy includes the fixed part, and freeing the handle releases the
  // texts too.
  auto* block = static_cast<unsigned char*>(_QmmmAllocLocked(head + b.size()));
  if (!block) return QM_NO_MEMORY;
  unsigned char* copy = block + head;
  std::memcpy(copy, b.data(), b.size());
  auto text = [&](size_t i) { return at[i] ? reinterpret_cast<const char*>(copy + at[i]) : nullptr; };
  if (n == 2) {
    auto* d = reinterpret_cast<QmasText2Task*>(block);
    d->word = qmrec_get16(b.data());
    d->first = text(0);
    d->second = text(1);
  } else {
    auto* d = reinterpret_cast<QmasTextTask*>(block);
    d->word = qmrec_get16(b.data());
    d->text = text(0);
  }
  t->handle = t->data = block;
  t->length = static_cast<uint32_t>(head);
  return QM_OK;
}

void body_free(QmasBody* body) {
  for (QmasTask& t : body->tasks) _QmmmFree(t.handle);
  for (QmfField* r : body->records) QmfFreeField(r);
  std::unique_ptr<QmasBody> gone(body);
}

}  // namespace

QmRc QmasSessionOpen(MtSession* transport, const char* work_dir, QmasSession** session_r) {
  if (QmRc f = cxenv_fail("QmasSessionOpen")) return f;
  if (!session_r) return QM_NO_MEMORY;
  *session_r = new (std::nothrow) QmasSession{transport, work_dir ? work_dir : ""};
  return *session_r ? QM_OK : QM_NO_MEMORY;
}

QmRc QmasSessionClose(QmasSession* session) {
  std::unique_ptr<QmasSession> gone(session);
  return QM_OK;
}

QmRc QmasBodyOpen(QmasSession* session, MtMsg msg, QmasBody** body_r) {
  if (QmRc f = cxenv_fail("QmasBodyOpen")) return f;
  if (!session || !msg || !body_r) return QM_NO_MEMORY;
  *body_r = nullptr;
  QmrecBuf s;
  // The stream may be spread over several packets, and a task may cross from one to the next, so
  // they are joined in order before decoding. A message with no such packet gives a body without
  // tasks, not an error.
  for (const MtBodyPkt& p : msg->body)
    if (p.kind == QME_BODY_TASKS) s.insert(s.end(), p.bytes.begin(), p.bytes.end());
  auto* body = new (std::nothrow) QmasBody;
  if (!body) return QM_NO_MEMORY;
  QmrecReader r{s};
  uint16_t count = 0;
  QmRc rc = QM_OK;
  if (!s.empty() && (!r.u16(&count) || count > QMAS_TASKS_MAX)) rc = QM_MT_BODY_UNREADABLE;
  for (uint16_t i = 0; rc == QM_OK && i < count; ++i) {
    uint16_t number = 0;
    uint32_t len = 0;
    const unsigned char* p = nullptr;
    if (!r.u16(&number) || !r.u32(&len) || len > QMAS_TASK_DATA_MAX || !(p = r.take(len))) {
      rc = QM_MT_BODY_UNREADABLE;
      break;
    }
    QmasTask t{};
    rc = task_from_bytes(*body, number, std::span(p, len), &t);
    if (rc == QM_OK) body->tasks.push_back(t);
  }
  if (rc == QM_OK && r.left() != 0) rc = QM_MT_BODY_UNREADABLE;
  if (rc) {
    body_free(body);
    return rc;
  }
  *body_r = body;
  return QM_OK;
}

QmRc QmasTaskReadFirst(QmasBody* body, QmasTask* task_r) {
  if (!body) return QM_NO_MEMORY;
  body->next = 0;
  return QmasTaskReadNext(body, task_r);
}

QmRc QmasTaskReadNext(QmasBody* body, QmasTask* task_r) {
  if (!body || !task_r) return QM_NO_MEMORY;
  if (body->next >= body->tasks.size()) return QM_MT_NO_MORE;
  *task_r = body->tasks[body->next++];
  return QM_OK;
}

QmRc QmasBodyClose(QmasBody* body) {
  if (!body) return QM_NO_MEMORY;
  body_free(body);
  return QM_OK;
}

// Success is QM_TASK_STATUS_REPLY, not QM_OK. task and reply_r must be different objects, because
// the reply is cleared before task->number is read. The caller releases the reply with
// QmasTaskFree.
QmRc QmasTaskSendStatus(const QmasTask* task, uint16_t status, uint32_t result, QmasTask* reply_r) {
  if (!task || !reply_r) return QM_NO_MEMORY;
  *reply_r = {};
  auto* d = static_cast<unsigned char*>(_QmmmAllocLocked(QMAS_STATUS_SIZE));
  if (!d) return QM_NO_MEMORY;
  qmrec_set16(d, status);
  qmrec_set32(d + 2, result);
  qmrec_set32(d + 6, task->number);
  reply_r->number = QMAS_TASK_STATUS;
  reply_r->length = QMAS_STATUS_SIZE;
  reply_r->handle = reply_r->data = d;
  return QM_TASK_STATUS_REPLY;
}

// Not for tasks read from a QmasBody: the body still holds the same handle and would free it again
// on close.
void QmasTaskFree(QmasTask* task) {
  if (!task) return;
  _QmmmFree(task->handle);
  task->handle = task->data = nullptr;
  task->length = 0;
}

QmRc QmasMsgCreate(QmasSession* session, QmasMsg** msg_r) {
  if (!session || !msg_r) return QM_NO_MEMORY;
  *msg_r = new (std::nothrow) QmasMsg;
  return *msg_r ? QM_OK : QM_NO_MEMORY;
}

// The data is encoded here, so the caller's task need not outlive the call. The checks all come
// before the first append, so a refused task leaves the stream and the count as they were.
QmRc QmasTaskCreate(QmasMsg* msg, const QmasTask* task) {
  if (!msg || !task) return QM_NO_MEMORY;
  if (msg->count >= QMAS_TASKS_MAX) return QM_BAD_PATH;
  QmrecBuf data;
  QmRc rc = task_bytes(*task, data);
  if (rc) return rc == QM_IO_ERROR ? static_cast<QmRc>(QM_NO_MEMORY) : rc;
  if (data.size() > QMAS_TASK_DATA_MAX) return QM_BAD_PATH;
  qmrec_put16(msg->tasks, task->number);
  qmrec_put32(msg->tasks, static_cast<uint32_t>(data.size()));
  msg->tasks.insert(msg->tasks.end(), data.begin(), data.end());
  ++msg->count;
  return QM_OK;
}

QmRc QmasSetAuthentication(QmasMsg* msg, const void* auth) {
  if (!msg) return QM_NO_MEMORY;
  msg->auth = auth;
  return QM_OK;
}

QmRc QmasMsgWrite(QmasMsg* msg, MtMsg transport) {
  if (QmRc f = cxenv_fail("QmasMsgWrite")) return f;
  if (!msg || !transport) return QM_NO_MEMORY;
  QmrecBuf s;
  qmrec_put16(s, msg->count);
  s.insert(s.end(), msg->tasks.begin(), msg->tasks.end());
  // The change is made on a copy, so that a failure in either step leaves the transport's body as
  // it was. The copy gives up the descriptor, which stays with transport alone.
  MtMessage work = *transport;
  work.fd = -1;
  QmRc rc = mt_MsgDropBodyPkts(&work, QME_BODY_TASKS);
  if (rc == QM_OK) rc = qme_add_split(&work, QME_BODY_TASKS, s.data(), s.size());
  if (rc == QM_OK) transport->body = std::move(work.body);
  // An old position could lie past the end of the new body. It is rewound after a failure too.
  transport->body_next = 0;
  return rc;
}

QmRc QmasMsgClose(QmasMsg* msg) {
  std::unique_ptr<QmasMsg> gone(msg);
  return msg ? QM_OK : QM_NO_MEMORY;
}
