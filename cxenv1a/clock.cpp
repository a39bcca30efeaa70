#include "cxenv1a/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

enum Mode { kReal = 0, kManual = 1, kFile = 2 };

struct ClockState {
  std::atomic<int> mode{-1};
  std::atomic<int64_t> manual_ms{0};  // manual time in ms since 1970
  std::mutex file_mu;
  const char* file = nullptr;
  int64_t file_value = 0;
  int64_t file_read_at = -1000;   // monotonic ms of the last read
  int64_t file_base_real_ms = 0;  // real monotonic ms when the value was read
  std::mutex idle_mu;
  std::condition_variable idle_cv;
  bool idle_woken = false;
};

ClockState& st() {
  static ClockState s;
  return s;
}

int64_t real_utc_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t real_mono_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int mode() {
  ClockState& s = st();
  int m = s.mode.load();
  if (m >= 0) return m;
  const char* f = std::getenv("CXENV_CLOCK_FILE");
  std::lock_guard lock(s.file_mu);
  if (s.mode.load() >= 0) return s.mode.load();
  if (f && *f) {
    s.file = f;
    s.mode = kFile;
  } else {
    s.mode = kReal;
  }
  return s.mode.load();
}

// File clock: the file's seconds, moving on in real time between changes.
int64_t file_utc_ms() {
  ClockState& s = st();
  std::lock_guard lock(s.file_mu);
  int64_t now = real_mono_ms();
  if (now - s.file_read_at >= 50) {
    s.file_read_at = now;
    if (FILE* f = std::fopen(s.file, "r")) {
      long long v = 0;
      if (std::fscanf(f, "%lld", &v) == 1 && v * 1000 != s.file_value) {
        s.file_value = v * 1000;
        s.file_base_real_ms = now;
      }
      std::fclose(f);
    }
  }
  if (s.file_value == 0) return real_utc_ms();
  return s.file_value + (now - s.file_base_real_ms);
}

}  // namespace

int64_t CxClockNowUtc() {
  switch (mode()) {
    case kManual:
      return st().manual_ms.load() / 1000;
    case kFile:
      return file_utc_ms() / 1000;
    default:
      return real_utc_ms() / 1000;
  }
}

int64_t CxClockNowMs() {
  switch (mode()) {
    case kManual:
      return st().manual_ms.load();
    default:
      return real_mono_ms();
  }
}

void CxClockSleepMs(int64_t ms) {
  if (ms < 0) ms = 0;
  if (mode() == kManual) {
    st().manual_ms.fetch_add(ms);
    std::this_thread::yield();
    return;
  }
  if (mode() == kFile) {
    // Ends when the file's time has moved on by ms, so a test that moves the
    // file forward ends the wait at once; never longer than ms of real time.
    const int64_t until = file_utc_ms() + ms;
    const int64_t real_end = real_mono_ms() + ms;
    for (int64_t left = ms; left > 0; left = std::min(until - file_utc_ms(), real_end - real_mono_ms()))
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 20)));
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void CxClockIdleSleepMs(int64_t ms) {
  ClockState& s = st();
  {
    std::unique_lock lock(s.idle_mu);
    if (s.idle_woken) {
      s.idle_woken = false;
      return;
    }
    if (mode() == kReal) {
      s.idle_cv.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(ms, 0)), [&] { return s.idle_woken; });
      s.idle_woken = false;
      return;
    }
  }
  // The test clocks keep their own way of passing time.
  CxClockSleepMs(ms);
  std::lock_guard lock(s.idle_mu);
  s.idle_woken = false;
}

void CxClockWakeIdle() {
  ClockState& s = st();
  {
    std::lock_guard lock(s.idle_mu);
    s.idle_woken = true;
  }
  s.idle_cv.notify_all();
}

void CxClockSetManual(int64_t utc) {
  st().manual_ms = utc * 1000;
  st().mode = kManual;
}

void CxClockAdvance(int64_t seconds) { st().manual_ms.fetch_add(seconds * 1000); }

void CxClockSetReal() { st().mode = kReal; }
