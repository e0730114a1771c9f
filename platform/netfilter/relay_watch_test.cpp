// A watch on a relay loop is reported again for what comes after a report it
// stayed watched through, and one ended by closing its descriptor is never
// reported again, not even while another copy of that descriptor (a forked
// child's, here a dup) keeps the socket readable.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/fd_pair.h"
#include "platform/base/thread_reactor.h"
#include "platform/netfilter/outbound_interceptor.h"
#include "platform/netfilter/testing/netns_testing.h"

namespace platform::netfilter {
namespace {

using testing::ClientProcess;
using testing::EchoServer;
using testing::EnterPrivateNetwork;
using testing::kWait;
using testing::RecordingHandler;
using testing::UnusedOrdinaryUid;
using Why = platform::ThreadReactor::Watcher::Why;

// Watches one end of a socket pair from the first OnConnect, on the loop.
// Each report reads what is there; the second one ends the watch by closing
// the descriptor, keeping a duplicate of it open as a forked child would.
class ClosingWatcher : public RecordingHandler, public platform::ThreadReactor::Watcher {
 public:
  ClosingWatcher() { OpenSocketPair(m_watched, m_peer, SOCK_STREAM | SOCK_CLOEXEC); }

  RelayConnectVerdict OnConnect(const ConnectionInfo& info) override {
    platform::ThreadReactor* reactor = platform::ThreadReactor::Current();
    if (reactor != nullptr && !m_started.exchange(true)) {
      m_id = reactor->Watch(m_watched.Get(), std::chrono::steady_clock::time_point::max(), *this);
    }
    return RecordingHandler::OnConnect(info);
  }

  void OnWatch(Why why) override {
    char buffer[16];
    while (recv(m_watched.Get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    std::lock_guard lock(m_lock);
    m_reports.push_back(why);
    if (why == Why::kReady && m_reports.size() == 2) {
      m_held.Reset(dup(m_watched.Get()));
      platform::ThreadReactor::Current()->Unwatch(m_id, platform::ThreadReactor::AfterRemoval::kClosed);
      m_watched.Reset();
    }
    m_changed.notify_all();
  }

  bool started() const { return m_id != 0; }
  int peer() const { return m_peer.Get(); }
  std::size_t WaitForReports(std::size_t n) {
    std::unique_lock lock(m_lock);
    m_changed.wait_for(lock, kWait, [&] { return m_reports.size() >= n; });
    return m_reports.size();
  }

 private:
  std::atomic<bool> m_started{false};
  platform::ThreadReactor::WatchId m_id = 0;
  // In this order, so that they close as the watched end first, then its
  // peer, then the duplicate.
  UniqueFd m_held;
  UniqueFd m_peer;
  UniqueFd m_watched;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Why> m_reports;
};

TEST(RelayWatchTest, ReportsEachArrivalAndNothingAfterItsDescriptorIsClosed) {
  const std::string& why_not = EnterPrivateNetwork();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  EchoServer server;
  ClosingWatcher watcher;
  watcher.AnswerConnects([](const ConnectionInfo&) { return RelayConnectVerdict::Pending(); });
  OutboundInterceptor interceptor(&watcher);
  InterceptorConfig config;
  config.note_connects = false;  // nothing attached outside the test's namespace
  config.uids = {UnusedOrdinaryUid()};
  std::string error;
  ASSERT_TRUE(interceptor.Start(config, &error)) << error;
  ClientProcess client(config.uids[0], server.endpoint(), "watched");
  ASSERT_EQ(watcher.WaitForConnects(1).size(), 1u);
  ASSERT_TRUE(watcher.started());

  // Two arrivals, each after the report of the one before: two reports.
  ASSERT_EQ(write(watcher.peer(), "a", 1), 1);
  ASSERT_EQ(watcher.WaitForReports(1), 1u);
  ASSERT_EQ(write(watcher.peer(), "b", 1), 1);
  ASSERT_EQ(watcher.WaitForReports(2), 2u);

  // The socket stays readable and hung up through the duplicate; a
  // registration left behind would wake the loop again and again.
  const std::uint64_t before = interceptor.relay().stats().wakeups;
  ASSERT_EQ(write(watcher.peer(), "c", 1), 1);
  shutdown(watcher.peer(), SHUT_RDWR);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(interceptor.relay().stats().wakeups - before, 50u);
  interceptor.Stop();
  client.Finish();
  // The loops have ended: every report there was to make is in.
  EXPECT_EQ(watcher.WaitForReports(0), 2u) << "a watch ended by its close was reported again";
}

}  // namespace
}  // namespace platform::netfilter
