// The usage-logging thread: takes the queued usage-log lines (usage_log_queue.h)
// off the queue one at a time, sends each to the categorisation server when
// server logging is on, and appends it to today's file. One per process,
// started by the client's start-up; producers wake it after each push.
//
// At stop, lines still queued are written to the day's file (up to
// kMaxLinesAtStop, one try each, nothing sent), so a shutdown loses no
// decision the member made just before it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/thread/mega_thread.h"

namespace client::usagelog {

// How the thread reaches the categorisation server.
struct UsageLogServerLink {
  // Default: the session's answer.
  std::function<bool()> isLoggedIn;
  // Sends one line ("RUV 1.0:LOG " and the line) on the open connection
  // and waits for an answer; false when there is no connection or no answer.
  // It must never open a connection: each line waits for up to five tries,
  // and a connect's time-out in each would hold every later line with it.
  // Default: no connection.
  std::function<bool(const std::wstring& line)> sendLog;
};
// Set once at start, before the thread runs.
void SetUsageLogServerLink(UsageLogServerLink link);

class CUsageLoggingThread : public CMegaThread {
 public:
  static constexpr std::size_t kMaxLinesAtStop = 4096;

  // `retryPause` between the tries to send a line and to open the file.
  explicit CUsageLoggingThread(std::chrono::milliseconds retryPause = std::chrono::milliseconds(1000));

  void SetLogOnServer(bool on) { m_logOnServer = on; }
  bool GetLogOnServer() const { return m_logOnServer; }
  // Sets the work event.
  void Wake() { RequestWork(); }

  bool DoWork() override;
  int ExitInstance() override;

  // Pops and writes every queued line; public for the benchmark.
  void WriteQueuedLines();

 private:
  // Up to 5 tries while a user is logged in.
  void SendLineToServer(const std::wstring& line);

  std::chrono::milliseconds m_retryPause;
  std::atomic<bool> m_logOnServer{false};
};

// The process's thread: made, started at normal priority and kept on the
// first call; the same thread after that. Null when it cannot be started.
CUsageLoggingThread* StartUsageLoggingThread();
// Stops the process's thread (its queued lines are written) and forgets it.
void StopUsageLoggingThread();
// Wakes the process's thread when there is one.
void WakeUsageLoggingThread();
// Passes the server-logging switch to the process's thread when there is
// one, and keeps it for a thread started later.
void SetUsageLoggingOnServer(bool on);

}  // namespace client::usagelog
