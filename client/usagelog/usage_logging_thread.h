// The usage-logging thread: takes the queued usage-log lines (usage_log_queue.h)
// off the queue, in order, sends each to the categorisation server when
// server logging is on, and appends them to today's file, the lines waiting
// together in one write. One per process, started by the client's start-up;
// a producer wakes it with a line that goes into an empty queue, and a wake
// gathers the lines of the next few tens of milliseconds into one write.
//
// At stop, lines still queued are written to the day's file (up to
// kMaxLinesAtStop, one try each, nothing sent), so a shutdown loses no
// decision the member made just before it.
//
// Lines that are lost (the queue was full, the day's file refused them) are
// counted and said in the main log, at most once a minute while it goes on
// and once more at stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "client/usagelog/usage_log_files.h"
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
  // Counts a line the file did not take.
  void NoteWrite(AppendResult result);
  // Says what was lost since the last report, when there is something and
  // a minute has passed (or `now` is asked).
  void ReportLostLines(bool now);

  std::chrono::milliseconds m_retryPause;
  std::atomic<bool> m_logOnServer{false};
  // Only the logging thread touches these.
  std::size_t m_lostQueueFull = 0;
  std::size_t m_lostNoFolder = 0;
  std::size_t m_lostFileFull = 0;
  std::size_t m_lostRefused = 0;
  std::chrono::steady_clock::time_point m_lastReport{};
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
