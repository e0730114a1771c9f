#include "client/usagelog/usage_logging_thread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client/usagelog/testing/queued_records.h"
#include "client/usagelog/usage_log_files.h"
#include "client/usagelog/usage_log_queue.h"
#include "common/log/lw_logger.h"
#include "platform/base/read_file.h"
#include "platform/text/codec.h"

namespace client::usagelog {
namespace {

std::wstring Repeat(wchar_t c, std::size_t n) { return std::wstring(n, c); }

TEST(UsageLogQueueTest, LinesAreCappedAt1024UnitsWithoutSplittingAPair) {
  const wchar_t kPair = L'\U0001F600';  // two UTF-16 units
  struct Case {
    const char* name;
    std::wstring line;
    std::wstring queued;
  };
  const Case cases[] = {
      {"1024 units stay", Repeat(L'a', 1023) + L"\n", Repeat(L'a', 1023) + L"\n"},
      {"1025 units are cut", Repeat(L'a', 1025), Repeat(L'a', 1023) + L"\n"},
      {"a pair across the cut goes whole", Repeat(L'a', 1022) + kPair + L"bb\n", Repeat(L'a', 1022) + L"\n"},
      {"a pair before the cut stays", Repeat(L'a', 1021) + kPair + L"bb\n", Repeat(L'a', 1021) + kPair + L"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UsageLogQueue::CapLine(c.line), c.queued);
  }
  // A post line cut before its third mark reads back as nothing.
  const std::wstring post = L"~ 1 kid \u00FDhttp://f/" + Repeat(L'x', 1100) + L"\u00FDk\u00FDd\n";
  std::wstring cut = UsageLogQueue::CapLine(post);
  cut.pop_back();
  EXPECT_FALSE(ParseUsageLogLine(cut));
}

// A run is taken in order, at most as many as asked for, and the units it
// held are free again for later lines.
TEST(UsageLogQueueTest, PopIntoTakesTheOldestLinesInOrderAndFreesTheirRoom) {
  UsageLogQueue& queue = UsageLogQueue::Instance();
  while (queue.Pop()) {
  }
  const std::wstring line = Repeat(L'x', UsageLogQueue::kMaxLineUnits - 1) + L"\n";
  const std::size_t fits = UsageLogQueue::kMaxQueuedUnits / line.size();
  for (std::size_t i = 0; i < fits; ++i) ASSERT_TRUE(queue.Push(line));
  EXPECT_FALSE(queue.Push(line));
  std::vector<std::wstring> taken{L"kept"};
  EXPECT_EQ(queue.PopInto(taken, 2), 2u);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0], L"kept");
  EXPECT_EQ(queue.Count(), fits - 2);
  EXPECT_TRUE(queue.Push(L"a\n"));
  EXPECT_TRUE(queue.Push(L"b\n"));
  taken.clear();
  EXPECT_EQ(queue.PopInto(taken, fits + 10), fits);
  EXPECT_EQ(taken.back(), L"b\n");
  EXPECT_EQ(taken[taken.size() - 2], L"a\n");
  EXPECT_EQ(queue.PopInto(taken, 5), 0u);
  queue.TakeDropped();
}

class UsageLoggingThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TakeQueuedLines();
    std::filesystem::remove(DailyLogPath());
  }
  void TearDown() override {
    StopUsageLoggingThread();
    SetUsageLoggingOnServer(false);
    SetUsageLogServerLink({});
  }

  // Waits until the server link has taken `count` lines.
  void WaitForSent(std::size_t count) {
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [&] { return m_sent.size() >= count; });
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::wstring> m_sent;
};

TEST_F(UsageLoggingThreadTest, LinesGoToServerAndFileInOrderAndStartingTwiceGivesOneThread) {
  SetUsageLogServerLink({[] { return true; }, [this](const std::wstring& line) {
                           std::lock_guard lock(m_lock);
                           m_sent.push_back(line);
                           m_changed.notify_all();
                           return true;
                         }});
  SetUsageLoggingOnServer(true);
  CUsageLoggingThread* thread = StartUsageLoggingThread();
  ASSERT_TRUE(thread);
  EXPECT_EQ(StartUsageLoggingThread(), thread);
  EXPECT_TRUE(thread->GetLogOnServer());
  std::vector<std::wstring> pushed;
  for (int i = 0; i < 20; ++i) {
    pushed.push_back(L"+ " + std::to_wstring(i) + L" kid 0 http://a.example/\n");
    UsageLogQueue::Instance().Push(pushed.back());
    WakeUsageLoggingThread();
  }
  WaitForSent(pushed.size());
  StopUsageLoggingThread();
  EXPECT_EQ(m_sent, pushed);
  std::vector<std::wstring> written;
  for (const auto& l : ReadLogFileLines(DailyLogPath())) written.push_back(l + L"\n");
  EXPECT_EQ(written, pushed);
}

// Lines still queued when the thread stops are written to the day's file,
// and none of them is sent.
TEST_F(UsageLoggingThreadTest, LinesQueuedAtStopAreWrittenNotSent) {
  int sends = 0;
  SetUsageLogServerLink({[] { return true; }, [&](const std::wstring&) { return ++sends > 0; }});
  SetUsageLoggingOnServer(true);
  ASSERT_TRUE(StartUsageLoggingThread());
  // Pushed without waking the thread: only the stop finds them.
  for (int i = 0; i < 3; ++i) UsageLogQueue::Instance().Push(L"+ " + std::to_wstring(i) + L" kid 0 http://q/\n");
  StopUsageLoggingThread();
  EXPECT_EQ(ReadLogFileLines(DailyLogPath()).size(), 3u);
  EXPECT_EQ(UsageLogQueue::Instance().Count(), 0u);
  EXPECT_EQ(sends, 0);
}

TEST_F(UsageLoggingThreadTest, AnUnsentLineIsStillWritten) {
  struct Case {
    const char* name;
    bool loggedIn;
    int expectedTries;
  };
  for (const Case& c : {Case{"no connection: five tries", true, 5}, Case{"nobody logged in: none", false, 0}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(DailyLogPath());
    int tries = 0;
    SetUsageLogServerLink({[&] { return c.loggedIn; }, [&](const std::wstring&) {
                             ++tries;
                             return false;
                           }});
    CUsageLoggingThread thread(std::chrono::milliseconds(0));
    thread.SetLogOnServer(true);
    UsageLogQueue::Instance().Push(L"+ 1 kid 0 http://u/\n");
    thread.WriteQueuedLines();
    EXPECT_EQ(tries, c.expectedTries);
    EXPECT_EQ(ReadLogFileLines(DailyLogPath()), std::vector<std::wstring>{L"+ 1 kid 0 http://u/"});
  }
}

// When lines cannot be written (here a FIFO stands at the day's name), the
// queue stops growing at its bound, each line is given up at once instead
// of after five seconds of tries, and the main log says how many were lost.
TEST_F(UsageLoggingThreadTest, WhenWritesFailTheQueueIsBoundedAndTheLogSaysWhatWasDropped) {
  common::log::LWLogger& log = common::log::LWLogger::Instance();
  ASSERT_TRUE(log.Open(common::log::kClientLogName));
  UsageLogQueue::Instance().TakeDropped();
  ASSERT_FALSE(DailyLogPath().empty());
  ASSERT_EQ(::mkfifo(DailyLogPath().c_str(), 0600), 0);

  const std::wstring line = Repeat(L'x', UsageLogQueue::kMaxLineUnits - 1) + L"\n";
  const std::size_t fits = UsageLogQueue::kMaxQueuedUnits / line.size();
  std::size_t taken = 0;
  for (std::size_t i = 0; i < fits + 50; ++i) taken += UsageLogQueue::Instance().Push(line) ? 1 : 0;
  EXPECT_EQ(taken, fits);
  EXPECT_EQ(UsageLogQueue::Instance().Count(), fits);

  // A refusal is never tried again: an hour's pause would hold this test.
  CUsageLoggingThread thread(std::chrono::hours(1));
  thread.WriteQueuedLines();
  EXPECT_EQ(UsageLogQueue::Instance().Count(), 0u);
  std::filesystem::remove(DailyLogPath());

  const auto text = platform::ReadRegularFile(common::log::LWLogger::FileFor(common::log::kClientLogName));
  log.Close();
  const std::wstring written = platform::text::Utf16LeToWide(text.bytes);
  EXPECT_NE(written.find(std::to_wstring(fits + 50) + L" usage-log lines dropped: 50 with the queue full"),
            std::wstring::npos)
      << platform::text::WideToUtf8(written);
  EXPECT_NE(written.find(std::to_wstring(fits) + L" refused by the day's file"), std::wstring::npos);
}

}  // namespace
}  // namespace client::usagelog
