// Every end that reads many sockets at once takes a usual message in one
// read; these cases make sure that a message arriving in pieces (down to one
// byte at a time) or longer than that first read still comes through whole,
// and that an answer the socket does not take at once still goes out whole.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_exchange_loop.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/pipe/pipe_request_reader.h"
#include "platform/pipe/pipe_serve_loop.h"
#include "platform/pipe/testing/hand_reactor.h"

namespace platform::pipe {
namespace {

struct Shape {
  const char* name;
  std::size_t length;
  std::size_t piece;  // bytes per send; 0: all at once
};

// One byte at a time; longer than the first read, whole and in odd pieces;
// longer than a socket's buffer, so that sending it waits for the reader.
const Shape kShapes[] = {
    {"one byte at a time", 40, 1},
    {"longer than one read, at once", 100'000, 0},
    {"longer than one read, in pieces", 20'000, 997},
    {"larger than the socket takes at once", 3'000'000, 0},
};

std::string Text(std::size_t length, char seed) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(seed + i % 23);
  return text;
}

// Sends `frame` in pieces of `piece` bytes, pausing between them so that the
// reader sees each on its own (the result does not depend on it).
bool SendInPieces(int fd, const std::string& frame, std::size_t piece) {
  const std::size_t step = piece == 0 ? frame.size() : piece;
  for (std::size_t at = 0; at < frame.size();) {
    const ssize_t n = ::send(fd, frame.data() + at, std::min(step, frame.size() - at), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Our sockets do not block: wait for room.
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, 30'000) != 1) return false;
      continue;
    }
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
    if (piece != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// An exchange's end, from whichever thread.
struct Outcome {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<PipeResult> result;
  std::string answer;

  ExchangeDone Record() {
    return [this](PipeResult r, ExchangeStage, std::string a) {
      std::lock_guard guard(lock);
      result = r;
      answer = std::move(a);
      changed.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(30), [&] { return result.has_value(); });
  }
};

TEST(PipePieces, AnAnswerInPiecesOrLongerThanOneReadReachesTheAskerWholeOnBothRoads) {
  for (const bool onReactor : {false, true}) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(std::string(shape.name) + (onReactor ? ", on a reactor" : ", on the loop"));
      PipeListener listener;
      ListenOptions listen;
      ASSERT_EQ(listener.Listen(L"PiecesAnswer", listen), PipeResult::Ok);
      const std::string answer = Text(shape.length, 'a');
      std::thread server([&] {
        PipeConnection c;
        std::string request;
        if (listener.Accept(c, 30'000) != PipeResult::Ok || c.Receive(request, 30'000) != PipeResult::Ok) return;
        SendInPieces(c.NativeHandle(), EncodeFrame(answer), shape.piece);
      });
      PipeExchangeLoop loop;
      ASSERT_TRUE(loop.Start());
      Outcome outcome;
      if (onReactor) {
        testing::HandReactor reactor;
        ExchangeOptions options;
        options.reactor = &reactor;
        loop.Begin(L"PiecesAnswer", "question", options, outcome.Record());
        EXPECT_TRUE(reactor.RunUntil([&] {
          std::lock_guard guard(outcome.lock);
          return outcome.result.has_value();
        }));
      } else {
        std::thread([&] { loop.Begin(L"PiecesAnswer", "question", {}, outcome.Record()); }).join();
        EXPECT_TRUE(outcome.Wait());
      }
      server.join();
      loop.Stop();
      ASSERT_TRUE(outcome.result.has_value());
      EXPECT_EQ(*outcome.result, PipeResult::Ok);
      EXPECT_TRUE(outcome.answer == answer) << outcome.answer.size() << " of " << answer.size() << " bytes";
    }
  }
}

// Each server answers a request with the request itself.
TEST(PipePieces, ARequestInPiecesOrLongerThanOneReadReachesBothServersWhole) {
  for (const bool serveLoop : {false, true}) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(std::string(shape.name) + (serveLoop ? ", serving loop" : ", request reader"));
      PipeServeLoop loop;
      PipeListener listener;
      std::thread reader;
      ListenOptions listen;
      if (serveLoop) {
        ASSERT_EQ(loop.Start(L"PiecesRequest",
                             [&](PipeServeLoop::Request r) {
                               loop.Answer(r.id, std::move(r.message));
                               return true;
                             },
                             listen),
                  PipeResult::Ok);
      } else {
        ASSERT_EQ(listener.Listen(L"PiecesRequest", listen), PipeResult::Ok);
        reader = std::thread([&] {
          RequestReaderOptions options;
          options.readDeadlineMs = 30'000;
          PipeRequestReader requests(listener, options);
          IncomingRequest in;
          if (requests.Next(in, nullptr) == PipeResult::Ok) in.connection.Send(in.message, 30'000);
        });
      }
      const std::string request = Text(shape.length, 'A');
      PipeConnection client;
      ConnectOptions connect;
      connect.waitMs = 5000;
      ASSERT_EQ(ConnectPipe(L"PiecesRequest", client, connect), PipeResult::Ok);
      std::string echoed;
      PipeResult received = PipeResult::IoError;
      // Read beside the sending, so that a large echo never waits on us.
      std::thread receiver([&] { received = client.Receive(echoed, 30'000); });
      EXPECT_TRUE(SendInPieces(client.NativeHandle(), EncodeFrame(request), shape.piece));
      receiver.join();
      EXPECT_EQ(received, PipeResult::Ok);
      EXPECT_TRUE(echoed == request) << echoed.size() << " of " << request.size() << " bytes";
      if (reader.joinable()) reader.join();
      listener.Stop();
      loop.Stop();
    }
  }
}

}  // namespace
}  // namespace platform::pipe
