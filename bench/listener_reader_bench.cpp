// ksd's listener pipe as ksd serves it (CNamedPipeServer over the request
// reader: four handler threads, kept connections), asked one question after
// another, on one kept connection (Arg 1) or on a new connection each
// (Arg 0), against two other servings in one run:
//   handoff: the same reader with one thread taking every request (Next)
//            and handing it through a queue to four answering threads, as
//            the reader would serve were its waiting an event loop thread
//            of its own: one hand-off and one wake-up more per request;
//   echo:    a bare echo on raw sockets, one thread (accept, then read and
//            write until the asker closes), the direct path.
// Every road is asked by the same bare asker and answers with the question,
// converted to wide text and back as the listener's handler does. Counters:
// wall and process CPU time per question of each road, and the ratios
// listener/echo and handoff/listener.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_root.h"
#include "bench/stream_io.h"
#include "common/pipeserver/named_pipe_server.h"
#include "platform/base/unique_fd.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/pipe/pipe_name.h"
#include "platform/pipe/pipe_request_reader.h"
#include "platform/sync/event.h"
#include "platform/text/codec.h"

namespace {

// Before the servers: they read the data folder under it.
const bench::ScratchRoot g_root;

using namespace platform::pipe;

constexpr int kBatch = 200;
constexpr std::size_t kAnsweringThreads = 4;  // ksd's listener's handler threads
constexpr DWORD kDeadlineMs = 5000;           // its read deadline

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

using bench::AddressOf;
using bench::ReadAll;
using bench::WriteAll;

// The pipes' framing: a 4-byte little-endian length, then the bytes.
bool SendFrame(int fd, const std::string& m) {
  const auto len = static_cast<std::uint32_t>(m.size());
  std::string frame = {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
                       static_cast<char>(len >> 24)};
  frame += m;
  return WriteAll(fd, frame.data(), frame.size());
}

bool ReceiveFrame(int fd, std::string& m) {
  unsigned char h[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(h), 4)) return false;
  const std::size_t len = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::size_t>(h[3]) << 24);
  m.resize(len);
  return ReadAll(fd, m.data(), len);
}

std::string Echoed(const std::string& message) {
  return platform::text::WideToUtf16Le(platform::text::Utf16LeToWide(message));
}

class ListenerServer : public CNamedPipeServer {
 public:
  ~ListenerServer() override { Stop(); }
  bool HandleRequest(const std::wstring& request, const PeerCredentials&, std::wstring& answer) override {
    answer = request;
    return false;
  }
};

// The reader with a hand-off: one taking thread, four answering ones.
class HandOffServer {
 public:
  bool Start(const wchar_t* name) {
    if (m_listener.Listen(name, ListenOptions{}) != PipeResult::Ok) return false;
    RequestReaderOptions options;
    options.readDeadlineMs = kDeadlineMs;
    m_reader = std::make_unique<PipeRequestReader>(m_listener, options);
    m_taker = std::thread([this] { Take(); });
    for (std::size_t i = 0; i < kAnsweringThreads; ++i) m_answerers.emplace_back([this] { Answer(); });
    return true;
  }
  ~HandOffServer() {
    m_stop.Set();
    if (m_taker.joinable()) m_taker.join();
    for (std::thread& answerer : m_answerers) answerer.join();
    m_reader.reset();
    m_listener.Stop();
  }

 private:
  void Take() {
    IncomingRequest incoming;
    while (m_reader->Next(incoming, &m_stop) == PipeResult::Ok) {
      std::lock_guard guard(m_lock);
      m_queue.push_back(std::move(incoming));
      m_changed.notify_one();
    }
    std::lock_guard guard(m_lock);
    m_done = true;
    m_changed.notify_all();
  }
  void Answer() {
    for (;;) {
      std::unique_lock guard(m_lock);
      m_changed.wait(guard, [this] { return m_done || !m_queue.empty(); });
      if (m_queue.empty()) return;
      IncomingRequest incoming = std::move(m_queue.front());
      m_queue.pop_front();
      guard.unlock();
      if (incoming.connection.Send(Echoed(incoming.message), kDeadlineMs) == PipeResult::Ok) {
        m_reader->Returns()->GiveBack(std::move(incoming.connection));
      }
    }
  }

  PipeListener m_listener;
  platform::Event m_stop{platform::Event::Kind::Manual, false};
  std::unique_ptr<PipeRequestReader> m_reader;
  std::thread m_taker;
  std::vector<std::thread> m_answerers;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<IncomingRequest> m_queue;
  bool m_done = false;
};

// A bare echo: one thread, serving each connection for as long as it stays
// (one asker at a time comes here).
class EchoServer {
 public:
  EchoServer() {
    m_path = (std::filesystem::path(std::getenv("KINSHIELD_ROOT")) / "bare-echo").string();
    m_fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = AddressOf(m_path);
    if (!m_fd || ::bind(m_fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_fd.Get(), 512) != 0) {
      std::abort();
    }
    m_thread = std::thread([this] {
      std::string m;
      for (;;) {
        const platform::UniqueFd c(::accept4(m_fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        while (ReceiveFrame(c.Get(), m) && SendFrame(c.Get(), Echoed(m))) {
        }
      }
    });
  }
  ~EchoServer() {
    ::shutdown(m_fd.Get(), SHUT_RDWR);
    m_thread.join();
    ::unlink(m_path.c_str());
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  platform::UniqueFd m_fd;
  std::thread m_thread;
};

platform::UniqueFd Connect(const sockaddr_un& addr) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) fd.Reset();
  return fd;
}

void BM_ListenerReader(benchmark::State& state) {
  const bool kept = state.range(0) != 0;
  ListenerServer listener;
  PipeServerOptions options;
  options.readDeadlineMs = kDeadlineMs;
  options.handlerThreads = kAnsweringThreads;
  options.keepConnections = true;
  HandOffServer handOff;
  EchoServer echo;
  PipeAddress listenerAddress;
  PipeAddress handOffAddress;
  if (!CreateCommunicationPipe(L"BenchListener", listener, options) || !handOff.Start(L"BenchHandOff") ||
      ResolvePipeName(L"BenchListener", listenerAddress) != PipeResult::Ok ||
      ResolvePipeName(L"BenchHandOff", handOffAddress) != PipeResult::Ok) {
    state.SkipWithError("a server did not start");
    return;
  }
  struct Road {
    const char* name;
    sockaddr_un addr;
    platform::UniqueFd connection;
    double wall = 0;
    double cpu = 0;
  };
  Road roads[] = {{"listener", AddressOf(listenerAddress.socketPath.string()), {}},
                  {"handoff", AddressOf(handOffAddress.socketPath.string()), {}},
                  {"echo", AddressOf(echo.Path()), {}}};
  // A question of ksd's size, UTF-16 text.
  std::string question;
  for (int i = 0; i < 80; ++i) question += std::string("q\0", 2);
  std::string answer;
  for (auto _ : state) {
    for (Road& road : roads) {
      const double cpu0 = ProcessCpuSeconds();
      const auto wall0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) {
        if (!kept || !road.connection) road.connection = Connect(road.addr);
        if (!road.connection || !SendFrame(road.connection.Get(), question) ||
            !ReceiveFrame(road.connection.Get(), answer) || answer != question) {
          state.SkipWithError((std::string(road.name) + ": question failed").c_str());
          return;
        }
      }
      road.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
      road.cpu += ProcessCpuSeconds() - cpu0;
    }
  }
  for (Road& road : roads) road.connection.Reset();
  const double questions = static_cast<double>(state.iterations()) * kBatch;
  for (const Road& road : roads) {
    state.counters[std::string(road.name) + "_us"] = road.wall / questions * 1e6;
    state.counters[std::string(road.name) + "_cpu_us"] = road.cpu / questions * 1e6;
  }
  state.counters["listener_x_echo"] = roads[0].wall / roads[2].wall;
  state.counters["handoff_x_listener"] = roads[1].wall / roads[0].wall;
  state.counters["handoff_cpu_x_listener"] = roads[1].cpu / roads[0].cpu;
  state.SetItemsProcessed(static_cast<std::int64_t>(questions) * 3);
}

}  // namespace

BENCHMARK(BM_ListenerReader)->Arg(1)->Arg(0)->UseRealTime();
