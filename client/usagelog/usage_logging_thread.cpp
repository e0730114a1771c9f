#include "client/usagelog/usage_logging_thread.h"

#include <mutex>
#include <thread>
#include <vector>

#include "client/settings/session_facade.h"
#include "client/usagelog/usage_log_files.h"
#include "client/usagelog/usage_log_queue.h"
#include "common/log/lw_logger.h"

namespace client::usagelog {
namespace {

constexpr int kSendTries = 5;
// Lines taken off the queue for one write to the day's file.
constexpr std::size_t kLinesPerWrite = 256;
constexpr auto kLossReportEvery = std::chrono::minutes(1);
// How long a wake waits for more lines before it writes: a line reaches the
// file at most this much later, and the thread wakes at most a few dozen
// times a second however fast lines come.
constexpr DWORD kGatherMs = 40;

UsageLogServerLink& Link() {
  static UsageLogServerLink link;
  return link;
}

// Guards the process's thread pointer, so a wake never meets a thread that
// is being stopped.
std::mutex g_loggingThreadLock;
CUsageLoggingThread* g_loggingThread = nullptr;
std::atomic<bool> g_logOnServer{false};

bool IsLoggedIn() { return Link().isLoggedIn ? Link().isLoggedIn() : settings::Session_IsLoggedIn(); }

}  // namespace

void SetUsageLogServerLink(UsageLogServerLink link) { Link() = std::move(link); }

CUsageLoggingThread::CUsageLoggingThread(std::chrono::milliseconds retryPause)
    : CMegaThread(-1), m_retryPause(retryPause) {}

bool CUsageLoggingThread::DoWork() {
  if (IsStopRequested()) return true;
  // The first line into an empty queue woke the thread; the lines that come
  // in the next moment go in the same write, and their producers push
  // without a wake. A stop meanwhile leaves them all to ExitInstance.
  if (SleepUnlessStopped(kGatherMs)) return true;
  WriteQueuedLines();
  return true;
}

void CUsageLoggingThread::WriteQueuedLines() {
  // Lines pushed meanwhile are taken in the same run. A stop leaves the
  // rest to ExitInstance, which writes them without sending.
  // The lines waiting go to the file together: one open and one write for
  // all of them, where a line each would cost the file's open and close
  // (and every watcher of the folder its look) many times over under load.
  std::vector<std::wstring> lines;
  while (!IsStopRequested()) {
    lines.clear();
    if (UsageLogQueue::Instance().PopInto(lines, kLinesPerWrite) == 0) break;
    if (m_logOnServer) {
      for (const std::wstring& line : lines) SendLineToServer(line);
    }
    std::size_t written = 0;
    const AppendResult rest = AppendLinesToFile(lines, written, m_retryPause);
    for (std::size_t i = written; i < lines.size(); ++i) NoteWrite(rest);
  }
  ReportLostLines(false);
}

int CUsageLoggingThread::ExitInstance() {
  for (std::size_t written = 0; written < kMaxLinesAtStop; ++written) {
    std::optional<std::wstring> line = UsageLogQueue::Instance().Pop();
    if (!line) break;
    NoteWrite(AppendLineToFile(DailyLogPath(), *line));
  }
  ReportLostLines(true);
  return CMegaThread::ExitInstance();
}

void CUsageLoggingThread::NoteWrite(AppendResult result) {
  switch (result) {
    case AppendResult::kWritten: return;
    case AppendResult::kNoFolder: ++m_lostNoFolder; return;
    case AppendResult::kFull: ++m_lostFileFull; return;
    case AppendResult::kTryAgain:
    case AppendResult::kFailed: ++m_lostRefused; return;
  }
}

void CUsageLoggingThread::ReportLostLines(bool now) {
  m_lostQueueFull += UsageLogQueue::Instance().TakeDropped();
  const std::size_t lost = m_lostQueueFull + m_lostNoFolder + m_lostFileFull + m_lostRefused;
  if (lost == 0) return;
  const auto time = std::chrono::steady_clock::now();
  if (!now && m_lastReport != std::chrono::steady_clock::time_point{} && time - m_lastReport < kLossReportEvery) {
    return;
  }
  m_lastReport = time;
  common::log::LWLogger::Instance().Log(
      common::log::kLevelError,
      L"CUsageLoggingThread::WriteQueuedLines: %zu usage-log lines dropped: %zu with the queue full (%zu "
      L"characters), %zu without a log folder, %zu with the day's file at %llu bytes, %zu refused by the day's file",
      lost, m_lostQueueFull, UsageLogQueue::kMaxQueuedUnits, m_lostNoFolder, m_lostFileFull,
      static_cast<unsigned long long>(kMaxLogFileBytes), m_lostRefused);
  m_lostQueueFull = m_lostNoFolder = m_lostFileFull = m_lostRefused = 0;
}

void CUsageLoggingThread::SendLineToServer(const std::wstring& line) {
  for (int attempt = 0; attempt < kSendTries; ++attempt) {
    if (!IsLoggedIn()) return;
    if (Link().sendLog && Link().sendLog(line)) return;
    std::this_thread::sleep_for(m_retryPause);
  }
}

CUsageLoggingThread* StartUsageLoggingThread() {
  std::lock_guard lock(g_loggingThreadLock);
  if (g_loggingThread) return g_loggingThread;
  auto* thread = new CUsageLoggingThread();
  thread->SetLogOnServer(g_logOnServer);
  if (!thread->CreateThread(CREATE_SUSPENDED)) {
    thread->Stop();  // deletes a worker that never started
    return nullptr;
  }
  thread->SetThreadPriority(THREAD_PRIORITY_NORMAL);
  thread->ResumeThread();
  g_loggingThread = thread;
  // Lines queued before the thread existed are written now.
  if (UsageLogQueue::Instance().Count() > 0) thread->Wake();
  return g_loggingThread;
}

void StopUsageLoggingThread() {
  CUsageLoggingThread* thread = nullptr;
  {
    std::lock_guard lock(g_loggingThreadLock);
    std::swap(thread, g_loggingThread);
  }
  // Stopped outside the lock: a producer that holds the session lock may be
  // waiting for it while the thread asks for the session.
  if (thread) thread->Stop();
}

void WakeUsageLoggingThread() {
  std::lock_guard lock(g_loggingThreadLock);
  if (g_loggingThread) g_loggingThread->Wake();
}

void SetUsageLoggingOnServer(bool on) {
  g_logOnServer = on;
  std::lock_guard lock(g_loggingThreadLock);
  if (g_loggingThread) g_loggingThread->SetLogOnServer(on);
}

}  // namespace client::usagelog
