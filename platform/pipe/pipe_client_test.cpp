// The client's outcomes against servers that misbehave on purpose. The
// scripted server is a bare socket so that it can send what no well-behaved
// endpoint sends: half a frame, a lying length, nothing at all.
#include "platform/pipe/pipe_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/pipe/pipe_name.h"
#include "platform/sync/event.h"
#include "tests/testkit/test_root.h"

namespace platform::pipe {
namespace {

using Clock = std::chrono::steady_clock;

std::string Header(std::uint32_t length) {
  const auto h = EncodeFrameHeader(length);
  return std::string(h.data(), h.size());
}

// A bare listening socket at the path of a pipe name.
class RawSocket {
 public:
  explicit RawSocket(std::wstring_view name, bool listen = true) {
    PipeAddress a;
    EXPECT_EQ(ResolvePipeName(name, a), PipeResult::Ok);
    m_path = a.socketPath.string();
    std::filesystem::create_directories(a.folder);
    m_fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
    EXPECT_EQ(::bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    if (listen) {
      EXPECT_EQ(::listen(m_fd.Get(), 8), 0);
    }
  }
  ~RawSocket() {
    m_fd.Reset();
    ::unlink(m_path.c_str());
  }
  // The next client, or -1 after five seconds.
  UniqueFd AcceptOne() const {
    pollfd p{m_fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return UniqueFd();
    return UniqueFd(::accept4(m_fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string m_path;
  UniqueFd m_fd;
};

struct Script {
  const char* what;
  std::size_t requestSize;  // bytes the client sends
  bool readRequest;         // the server reads the whole request first
  std::string reply;        // raw bytes the server then writes
  bool hold;                // stays connected (until the client is done) instead of hanging up
  PipeResult expected;
  std::string answer;
};

TEST(PipeClient, EveryServerBehaviourHasItsOwnOutcome) {
  const std::vector<Script> scripts = {
      {"answers", 4, true, Header(5) + "hello", false, PipeResult::Ok, "hello"},
      {"answers with an empty message", 4, true, Header(0), false, PipeResult::Ok, ""},
      {"hangs up after reading", 4, true, "", false, PipeResult::PeerClosed, ""},
      {"hangs up without reading", 4, false, "", false, PipeResult::PeerClosed, ""},
      {"never answers", 4, true, "", true, PipeResult::TimedOut, ""},
      {"half a header, then silence", 4, true, Header(5).substr(0, 2), true, PipeResult::TimedOut, ""},
      {"half a message, then silence", 4, true, Header(10) + "abc", true, PipeResult::TimedOut, ""},
      {"half a message, then hangs up", 4, true, Header(10) + "abc", false, PipeResult::PeerClosed, ""},
      {"announces more than the client takes", 4, true, Header(1025), true, PipeResult::TooLarge, ""},
      {"never reads a large request", 8 << 20, false, "", true, PipeResult::TimedOut, ""},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.what);
    RawSocket server(L"Scripted");
    Event clientDone;
    std::thread thread([&] {
      const UniqueFd accepted = server.AcceptOne();
      ASSERT_TRUE(accepted);
      const int c = accepted.Get();
      if (s.readRequest) {
        FrameDecoder decoder;
        char buf[4096];
        while (!decoder.Done()) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
        EXPECT_EQ(decoder.DeclaredLength(), s.requestSize);
      }
      if (!s.reply.empty()) ::send(c, s.reply.data(), s.reply.size(), MSG_NOSIGNAL);
      if (s.hold) clientDone.Wait(10000);
    });
    TransactOptions options;
    options.waitMs = 1000;
    // A server that goes quiet is told by the client's limit running out,
    // so that limit is short; for every other server it only guards against
    // a hang (a loaded machine may take long to run the server's thread).
    options.timeoutMs = s.expected == PipeResult::TimedOut ? 200 : 30000;
    options.maxMessageSize = 1024;
    std::string answer = "stale";
    EXPECT_EQ(TransactPipe(L"Scripted", std::string(s.requestSize, 'q'), answer, options), s.expected);
    EXPECT_EQ(answer, s.answer);
    clientDone.Set();
    thread.join();
  }
}

// A server on the pipe library that answers each request with the request.
class EchoServer {
 public:
  explicit EchoServer(std::wstring name, ListenOptions options = {}) {
    EXPECT_EQ(m_listener.Listen(name, options), PipeResult::Ok);
    m_thread = std::thread([this] {
      for (;;) {
        PipeConnection c;
        if (m_listener.Accept(c, INFINITE) != PipeResult::Ok) return;
        std::string request;
        if (c.Receive(request, 5000) != PipeResult::Ok) continue;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_last = request;
        }
        c.Send(request, 5000);
      }
    });
  }
  ~EchoServer() {
    m_listener.Stop();
    m_thread.join();
  }
  std::string LastRequest() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
  }

 private:
  PipeListener m_listener;
  std::mutex m_mutex;
  std::string m_last;
  std::thread m_thread;
};

TEST(PipeClient, WholeMessagesOfAnySizeGoBothWays) {
  EchoServer server(L"Echo");
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{1025}, std::size_t{200 * 1024}}) {
    std::string request(size, '\0');
    for (std::size_t i = 0; i < size; ++i) request[i] = static_cast<char>(i % 251);
    std::string answer = "stale";
    ASSERT_EQ(TransactPipe(L"\\\\.\\pipe\\Echo", request, answer), PipeResult::Ok) << size;
    EXPECT_EQ(answer, request) << size;
  }
}

TEST(PipeClient, TextTravelsAsUtf16LeWithoutTerminator) {
  EchoServer server(L"EchoText");
  const std::wstring text = {L'A', static_cast<wchar_t>(0x1F600), L'\0', static_cast<wchar_t>(0xF0)};
  std::wstring answer;
  ASSERT_EQ(TransactPipeText(L"EchoText", text, answer), PipeResult::Ok);
  EXPECT_EQ(answer, text);
  EXPECT_EQ(server.LastRequest(), std::string("A\0\x3D\xD8\x00\xDE\0\0\xF0\0", 10));
}

TEST(PipeClient, MissingServerIsNoServerAfterTheWait) {
  PipeConnection c;
  ConnectOptions options;
  options.waitMs = 0;
  EXPECT_EQ(ConnectPipe(L"Nobody", c, options), PipeResult::NoServer);
  EXPECT_FALSE(c.IsOpen());

  // A socket left behind with nobody listening is no server either.
  RawSocket stale(L"Stale", /*listen=*/false);
  options.waitMs = 60;
  const auto start = Clock::now();
  EXPECT_EQ(ConnectPipe(L"Stale", c, options), PipeResult::NoServer);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
}

TEST(PipeClient, WaitsForAServerThatComesUpLate) {
  // The server stays until the client is through, however late the client
  // gets there on a loaded machine.
  Event done;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EchoServer server(L"Late");
    done.Wait(INFINITE);
  });
  TransactOptions options;
  options.waitMs = 60000;
  std::string answer;
  EXPECT_EQ(TransactPipe(L"Late", "hi", answer, options), PipeResult::Ok);
  EXPECT_EQ(answer, "hi");
  done.Set();
  late.join();
}

TEST(PipeClient, ServerThatTakesNoMoreClientsIsBusy) {
  ListenOptions listen;
  listen.backlog = 1;
  PipeListener listener;  // listens but never accepts
  ASSERT_EQ(listener.Listen(L"Crowded", listen), PipeResult::Ok);
  std::vector<PipeConnection> waiting;
  ConnectOptions options;
  options.waitMs = 0;
  PipeResult last = PipeResult::Ok;
  for (int i = 0; i < 16 && last == PipeResult::Ok; ++i) {
    waiting.emplace_back();
    last = ConnectPipe(L"Crowded", waiting.back(), options);
  }
  EXPECT_EQ(last, PipeResult::Busy);
  options.waitMs = 50;
  PipeConnection one_more;
  EXPECT_EQ(ConnectPipe(L"Crowded", one_more, options), PipeResult::Busy);
  EXPECT_EQ(ToWin32Error(last), ERROR_PIPE_BUSY);
}

TEST(PipeClient, CancelFromAnotherThreadEndsEveryWait) {
  // While waiting for the answer of a server that holds on.
  RawSocket server(L"Holding");
  Event release;
  std::thread holder([&] {
    UniqueFd accepted = server.AcceptOne();
    release.Wait(INFINITE);
    accepted.Reset();
  });
  Event cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.Set();
  });
  TransactOptions options;
  options.timeoutMs = 60000;
  options.cancel = &cancel;
  std::string answer;
  EXPECT_EQ(TransactPipe(L"Holding", "q", answer, options), PipeResult::Cancelled);
  canceller.join();
  EXPECT_TRUE(cancel.IsSet());  // watched, not consumed
  release.Set();
  holder.join();

  // While waiting for a server that is not there.
  cancel.Reset();
  std::thread again([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.Set();
  });
  options.waitMs = 60000;
  EXPECT_EQ(TransactPipe(L"NotThere", "q", answer, options), PipeResult::Cancelled);
  again.join();

  // Already set: nothing is tried.
  EXPECT_EQ(TransactPipe(L"NotThere", "q", answer, options), PipeResult::Cancelled);
  EXPECT_EQ(ToWin32Error(PipeResult::Cancelled), ERROR_OPERATION_ABORTED);
}

TEST(PipeClient, ClosedConnectionRefusesIo) {
  PipeConnection c;
  std::string m;
  EXPECT_EQ(c.Send("x", 10), PipeResult::NotConnected);
  EXPECT_EQ(c.Receive(m, 10), PipeResult::NotConnected);
}

}  // namespace
}  // namespace platform::pipe
