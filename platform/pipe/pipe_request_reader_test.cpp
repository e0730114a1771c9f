#include "platform/pipe/pipe_request_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/sync/event.h"

namespace platform::pipe {
namespace {

// A connection given back while the reader waits with no deadline at all
// (nothing else connected) is read for its next request when that comes,
// and closed once it has stayed quiet for the kept idle limit: the give-back
// brings the reader's timer forward to the new deadline; nothing else would
// wake it.
TEST(PipeRequestReader, AConnectionGivenBackIsReadAgainAndEndsAfterItsIdleLimit) {
  PipeListener listener;
  ASSERT_EQ(listener.Listen(L"ReaderGivenBack", ListenOptions{}), PipeResult::Ok);
  Event stop(Event::Kind::Manual, false);
  RequestReaderOptions options;
  options.readDeadlineMs = 30'000;
  options.keptIdleMs = 300;
  PipeRequestReader reader(listener, options);
  // Answers each request with itself; the connection goes back from the
  // test's thread, once the asker has the answer, so that the reader waits
  // with nothing to read when it comes back.
  std::mutex lock;
  std::condition_variable changed;
  std::optional<PipeConnection> answered;
  std::thread serving([&] {
    IncomingRequest in;
    while (reader.Next(in, &stop) == PipeResult::Ok) {
      if (in.connection.Send(in.message, 30'000) != PipeResult::Ok) continue;
      std::lock_guard guard(lock);
      answered = std::move(in.connection);
      changed.notify_all();
    }
  });
  const auto giveBack = [&] {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return answered.has_value(); }));
    // Time for the reader to go back to its wait; the outcome is the same
    // either way, only a reader that would sleep on is caught this way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reader.Returns()->GiveBack(std::move(*answered));
    answered.reset();
  };

  PipeConnection client;
  ConnectOptions connect;
  connect.waitMs = 5000;
  ASSERT_EQ(ConnectPipe(L"ReaderGivenBack", client, connect), PipeResult::Ok);
  for (const std::string request : {"first", "second"}) {
    ASSERT_EQ(client.Send(request, 30'000), PipeResult::Ok);
    std::string answer;
    ASSERT_EQ(client.Receive(answer, 30'000), PipeResult::Ok) << request;
    EXPECT_EQ(answer, request);
    giveBack();
  }
  // Quiet past the idle limit: the reader closes the connection.
  std::string none;
  EXPECT_EQ(client.Receive(none, 30'000), PipeResult::PeerClosed);

  stop.Set();
  serving.join();
  listener.Stop();
}

// A kept connection's next request must be read when the connection comes
// back, even though the report of its bytes came while the connection was
// out being answered (and so found nothing to read), or never came (the
// bytes were already there behind a long request that filled the reads).
TEST(PipeRequestReader, ANextRequestThatCameWhileItsConnectionWasOutIsReadAtItsGiveBack) {
  PipeListener listener;
  ASSERT_EQ(listener.Listen(L"ReaderOutReport", ListenOptions{}), PipeResult::Ok);
  Event stop(Event::Kind::Manual, false);
  RequestReaderOptions options;
  options.readDeadlineMs = 60'000;
  options.keptIdleMs = 60'000;
  PipeRequestReader reader(listener, options);
  std::mutex lock;
  std::condition_variable changed;
  std::deque<IncomingRequest> taken;
  // Every request goes to the test's thread, which answers nothing and
  // gives connections back itself: a Next waits meanwhile.
  std::thread serving([&] {
    IncomingRequest in;
    while (reader.Next(in, &stop) == PipeResult::Ok) {
      std::lock_guard guard(lock);
      taken.push_back(std::move(in));
      changed.notify_all();
    }
  });
  const auto take = [&](const std::string& expected) {
    std::unique_lock guard(lock);
    // Generous: a reader that lost the bytes never delivers them.
    const bool came = changed.wait_for(guard, std::chrono::seconds(20), [&] { return !taken.empty(); });
    if (!came) return PipeConnection();
    IncomingRequest in = std::move(taken.front());
    taken.pop_front();
    EXPECT_EQ(in.message, expected);
    return std::move(in.connection);
  };
  ConnectOptions connect;
  connect.waitMs = 5000;
  const std::string longRequest(10'000, 'x');

  {
    SCOPED_TRACE("sent while out, reported to a waiting Next");
    PipeConnection client;
    ASSERT_EQ(ConnectPipe(L"ReaderOutReport", client, connect), PipeResult::Ok);
    // Accepted and watched with nothing to read yet.
    while (reader.Reading() == 0) std::this_thread::yield();
    ASSERT_EQ(client.Send("one", 30'000), PipeResult::Ok);
    PipeConnection out = take("one");
    ASSERT_TRUE(out.IsOpen());
    ASSERT_EQ(client.Send("two", 30'000), PipeResult::Ok);
    // The Next that returns this later request has seen the report before
    // it (one epoll set, reported in order).
    PipeConnection marker;
    ASSERT_EQ(ConnectPipe(L"ReaderOutReport", marker, connect), PipeResult::Ok);
    ASSERT_EQ(marker.Send("marker", 30'000), PipeResult::Ok);
    ASSERT_TRUE(take("marker").IsOpen());
    reader.Returns()->GiveBack(std::move(out));
    EXPECT_TRUE(take("two").IsOpen());
  }
  {
    SCOPED_TRACE("sent with a long request, in one write");
    PipeConnection client;
    ASSERT_EQ(ConnectPipe(L"ReaderOutReport", client, connect), PipeResult::Ok);
    // Accepted and watched with nothing to read yet.
    while (reader.Reading() == 0) std::this_thread::yield();
    client.Hold(longRequest);
    ASSERT_EQ(client.Send("two", 30'000), PipeResult::Ok);
    PipeConnection out = take(longRequest);
    ASSERT_TRUE(out.IsOpen());
    reader.Returns()->GiveBack(std::move(out));
    EXPECT_TRUE(take("two").IsOpen());
  }

  stop.Set();
  serving.join();
  listener.Stop();
}

}  // namespace
}  // namespace platform::pipe
