// Administration service: task messages to the gateway (destination type
// 200) and the status replies it sends back. Tasks travel in body packets
// of kind 5: {u16 count; per task {u16 number; u32 length; data}}, pointers
// inside task data as offsets into that task's own data.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmf.h"

enum : uint16_t {
  QMAS_TASK_TEXT_A = 4111,  // data QmasTextTask
  QMAS_TASK_TEXT_B = 4112,  // data QmasTextTask
  QMAS_TASK_TEXT2 = 4114,   // data QmasText2Task
  QMAS_TASK_STATUS = 2104,  // 10 bytes {u16 status; u32 result; u32 task number}
  QMAS_TASK_REPORT = 6021,  // data QmasReportTask
};

inline constexpr size_t QMAS_TASKS_MAX = 1000;          // tasks in one message
inline constexpr size_t QMAS_TASK_DATA_MAX = 1u << 20;  // bytes of one task's data
inline constexpr size_t QMAS_STATUS_SIZE = 10;

// Task data with pointers, as readers see them and writers pass them.
struct QmasTextTask {
  uint16_t word;
  const char* text;  // native text
};
struct QmasText2Task {
  uint16_t word;
  const char* first;
  const char* second;
};
struct QmasReportTask {
  uint16_t zero;
  const QmfField* record;
};

// {number; data length; 0; data handle; data address; rest 0}. Data read
// from a body belongs to the body; a reply's data to the reply (QmasTaskFree).
struct QmasTask {
  uint16_t number;
  uint32_t length;
  uint16_t zero;
  void* handle;
  void* data;
  uint8_t rest[8];
};

struct QmasSession;
struct QmasBody;
struct QmasMsg;

// A null transport session gives a session that only reads bodies.
[[nodiscard]] QmRc QmasSessionOpen(MtSession* transport, const char* work_dir, QmasSession** session_r);
[[nodiscard]] QmRc QmasSessionClose(QmasSession* session);

// The tasks of an administration message; 0xD909 when they cannot be read.
[[nodiscard]] QmRc QmasBodyOpen(QmasSession* session, MtMsg msg, QmasBody** body_r);
// 0 and the next task; 0xD90A after the last.
[[nodiscard]] QmRc QmasTaskReadFirst(QmasBody* body, QmasTask* task_r);
[[nodiscard]] QmRc QmasTaskReadNext(QmasBody* body, QmasTask* task_r);
[[nodiscard]] QmRc QmasBodyClose(QmasBody* body);

// The status must travel in a reply message: always 0xD504, with *reply_r
// filled as task 2104 {status, result, the task's number}.
[[nodiscard]] QmRc QmasTaskSendStatus(const QmasTask* task, uint16_t status, uint32_t result, QmasTask* reply_r);
void QmasTaskFree(QmasTask* task);

[[nodiscard]] QmRc QmasMsgCreate(QmasSession* session, QmasMsg** msg_r);
// Appends a copy of the task (pointer data followed and copied). 0, 0x8101,
// 0x820A data over the limit or too many tasks.
[[nodiscard]] QmRc QmasTaskCreate(QmasMsg* msg, const QmasTask* task);
[[nodiscard]] QmRc QmasSetAuthentication(QmasMsg* msg, const void* auth);
// Writes the tasks into the transport message (replacing earlier tasks).
[[nodiscard]] QmRc QmasMsgWrite(QmasMsg* msg, MtMsg transport);
[[nodiscard]] QmRc QmasMsgClose(QmasMsg* msg);
