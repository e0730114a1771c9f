#include "platform/pipe/pipe_request_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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

}  // namespace
}  // namespace platform::pipe
