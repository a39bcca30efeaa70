// The daemon's own state and routines behind smtp.h: one process-wide state
// (the status, kick and elapsed-time calls have no context), the switch
// table, the listener and the threads it starts.
#pragma once
#include <resolv.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <shared_mutex>
#include <string>

#include "cxenv1a/codes.h"
#include "services/smtp/smtp.h"

struct CxeCtx;

constexpr uint32_t SMTPD_HOME_ROOM = 241;
constexpr uint32_t SMTPD_HOST_ROOM = 67;  // 64 characters, the brackets of a literal, NUL
constexpr int32_t SMTPD_MAX_THREADS = 64;

struct SmtpDaemonState {
  // Switches.
  uint16_t receiveSlots;     // RD
  uint16_t pollSeconds;      // P
  uint16_t sendSlots;        // SD
  uint32_t connectTimeout;   // TE, seconds
  uint32_t greetingTimeout;  // TG
  uint32_t commandTimeout;   // TC
  uint32_t receiveTimeout;   // TR
  uint32_t dataTimeout;      // TD
  uint32_t finalTimeout;     // TT
  char home[SMTPD_HOME_ROOM];
  char relayHost[SMTPD_HOST_ROOM];  // MH
  char hostName[SMTPD_HOST_ROOM];   // HN
  uint16_t useDialUp;
  char dialUser[33];
  char dialPassword[33];  // never logged
  char etrnHost[65];
  char etrnQueue[65];
  int32_t threadLimit;
  char spoolRoot[240];

  // Threads.
  std::atomic<int32_t> workers;  // senders and receivers
  std::atomic<int32_t> senders;
  std::atomic<int32_t> listeners;
  std::atomic<uint32_t> kick;
  std::atomic<int32_t> pollStamp;
  std::atomic<int32_t> listenSocket;
  std::atomic<uint32_t> running;   // 1 between a successful start and the stop
  std::atomic<uint32_t> stopping;  // the shutdown asks the threads to end
  void* resolverLock;              // CxeSem
  void* spoolLock;                 // CxeSem
  std::atomic<uint16_t>* stopCode;
  struct __res_state resolver;
  bool resolverReady;
  bool nameServers;  // the resolver file names at least one (glibc falls back to 127.0.0.1)

  // Status counters: from 0 at process start, kept across a re-configuration.
  std::atomic<uint32_t> mxFailures;
  std::atomic<uint32_t> unknownHosts;
  std::atomic<uint32_t> hostsDown;
  std::atomic<uint32_t> readErrors;
  std::atomic<uint32_t> writeErrors;
  std::atomic<uint32_t> received;
  std::atomic<uint32_t> dialogues;

  // The receive files' name counter: from 000 at process start.
  std::atomic<uint32_t> receiveCounter;

  // Names handed out by a claim whose file has not left "send" yet (under
  // the queue lock); a rescan passes over them, so no file is sent twice.
  std::set<std::string> claimed;

  // Announcements come from threads the daemon does not own (conversion
  // workers, the main thread): they hold this shared while they use the
  // queue lock, whose creation and destruction hold it alone, so a stop
  // never destroys the lock under an announcement.
  std::shared_mutex queueLife;
};

SmtpDaemonState& smtpd_state();

// Reads the daemon's switches from option_text into d (defaults first; the
// time-outs normalised; MH made a literal when it is a dotted address):
// 0, or the strings entry of a refused slot count (613, 614, 615).
[[nodiscard]] uint32_t smtpd_read_switches(SmtpDaemonState* d, char* option_text);

// True while the daemon's threads go on: no stop code, no shutdown.
[[nodiscard]] bool smtpd_go_on(CxeCtx* ctx);

// The 15-bit seconds clock: a stamp of -1 is set to now and 0 returned;
// otherwise now minus the stamp, modulo 32768.
int32_t SmtpElapsed(int32_t* stamp);
// The same for a shared stamp.
int32_t smtpd_elapsed(std::atomic<int32_t>* stamp);

// The listener thread (kind 0): accepts connections and starts the workers.
QmRc SmtpListener(CxeCtx* ctx, void* object, uint32_t value);
// A sender thread: claims send files and delivers them; lowers the sender
// and worker counts at its end.
QmRc SmtpSenderThread(CxeCtx* ctx, void* object, uint32_t value);
// The accepted connection handed to a receiver thread (its block is freed
// by the receiver).
struct SmtpAccepted {
  int32_t socket;
  uint32_t peer;  // IPv4, network order
};
// A receiver thread for one connection; lowers the worker count at its end.
QmRc SmtpReceiverThread(CxeCtx* ctx, void* object, uint32_t value);

// Dial-up link: no dial library exists on this platform.
[[nodiscard]] QmRc DialUp(CxeCtx* ctx);
void DialHangUp(CxeCtx* ctx);
void DialIdleCheck(CxeCtx* ctx);
