// Round trips per second over the pipe transport: connect, send one request,
// receive one answer of the same size, close, for 100-byte and 200 KiB
// messages.
//
// Two ways of carrying a whole message over a Unix-domain socket were
// candidates, and both are measured here on raw sockets with the same
// blocking loop so that only the framing differs:
//   Stream:    SOCK_STREAM, a 4-byte length, then the bytes;
//   SeqPacket: SOCK_SEQPACKET, the message cut into packets of at most
//              64 KiB (a packet that large is all the default socket buffer
//              reliably takes), each led by one byte that marks the last.
// The third set runs the pipe library itself (the stream framing it chose),
// with its poll-based time-outs, to show what those cost on top.
//
// The last one is the serving end of a question, one question per
// connection as the core asks the user's client: the same bare asker
// (connect, one framed question, the answer, close) against the client's
// server (CNamedPipeServer over the request reader), the fake client's
// serving loop, and a bare echo on raw sockets (accept, read, write,
// close), all in one run. Counters: wall time and the process's CPU time
// per question of each, and each server's ratio to the bare echo. Then the
// core's own asker (the exchange loop) on a new connection a question and
// on kept ones, against both servers, in one run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/stream_io.h"
#include "common/pipeserver/named_pipe_server.h"
#include "platform/base/unique_fd.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_exchange_loop.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/pipe/pipe_name.h"
#include "platform/pipe/pipe_serve_loop.h"

namespace {

constexpr std::size_t kSeqChunk = 64 * 1024;

std::filesystem::path BenchRoot() {
  static const std::filesystem::path root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kspipebench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    setenv("KINSHIELD_ROOT", tmpl.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::getenv("KINSHIELD_ROOT"), ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return root;
}

using bench::AddressOf;
using bench::ReadAll;
using bench::WriteAll;

// --- Stream candidate ---------------------------------------------------------

bool StreamSend(int fd, const std::string& m) {
  const std::uint32_t len = static_cast<std::uint32_t>(m.size());
  char header[4] = {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
                    static_cast<char>(len >> 24)};
  iovec iov[2] = {{header, 4}, {const_cast<char*>(m.data()), m.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (w < 4) return false;
  const std::size_t done = static_cast<std::size_t>(w) - 4;
  return WriteAll(fd, m.data() + done, m.size() - done);
}

bool StreamReceive(int fd, std::string& m) {
  unsigned char h[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(h), 4)) return false;
  const std::size_t len = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::size_t>(h[3]) << 24);
  m.resize(len);
  return ReadAll(fd, m.data(), len);
}

// --- SeqPacket candidate -------------------------------------------------------

bool SeqSend(int fd, const std::string& m) {
  std::size_t off = 0;
  do {
    const std::size_t n = std::min(kSeqChunk, m.size() - off);
    char last = off + n == m.size() ? 1 : 0;
    iovec iov[2] = {{&last, 1}, {const_cast<char*>(m.data()) + off, n}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(n + 1)) return false;
    off += n;
  } while (off < m.size());
  return true;
}

bool SeqReceive(int fd, std::string& m) {
  m.clear();
  for (;;) {
    const std::size_t at = m.size();
    m.resize(at + kSeqChunk + 1);
    const ssize_t r = ::recv(fd, m.data() + at, kSeqChunk + 1, 0);
    if (r <= 0) return false;
    const char last = m[at];
    std::memmove(m.data() + at, m.data() + at + 1, static_cast<std::size_t>(r) - 1);
    m.resize(at + static_cast<std::size_t>(r) - 1);
    if (last) return true;
  }
}

// --- A raw echo server for either candidate ----------------------------------

class RawEchoServer {
 public:
  RawEchoServer(int type, bool (*send)(int, const std::string&), bool (*receive)(int, std::string&))
      : m_send(send), m_receive(receive) {
    m_path = (BenchRoot() / ("raw-" + std::to_string(type) + "-" + std::to_string(m_counter++))).string();
    m_fd.Reset(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = AddressOf(m_path);
    if (!m_fd || ::bind(m_fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_fd.Get(), 64) != 0) {
      std::abort();
    }
    m_thread = std::thread([this] { Serve(); });
  }
  ~RawEchoServer() {
    m_stop = true;
    ::shutdown(m_fd.Get(), SHUT_RDWR);
    m_thread.join();
    m_fd.Reset();
    ::unlink(m_path.c_str());
  }
  const std::string& path() const { return m_path; }

 private:
  void Serve() {
    std::string m;
    while (!m_stop) {
      const platform::UniqueFd c(::accept4(m_fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      if (m_receive(c.Get(), m)) m_send(c.Get(), m);
    }
  }

  static inline std::atomic<int> m_counter{0};
  bool (*m_send)(int, const std::string&);
  bool (*m_receive)(int, std::string&);
  std::string m_path;
  platform::UniqueFd m_fd;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

void RawRoundTrips(benchmark::State& state, int type, bool (*send)(int, const std::string&),
                   bool (*receive)(int, std::string&)) {
  RawEchoServer server(type, send, receive);
  const std::string request(static_cast<std::size_t>(state.range(0)), 'r');
  const sockaddr_un addr = AddressOf(server.path());
  std::string answer;
  for (auto _ : state) {
    platform::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || !send(fd.Get(), request) ||
        !receive(fd.Get(), answer) || answer.size() != request.size()) {
      state.SkipWithError("round trip failed");
      break;
    }
    fd.Reset();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void BM_StreamFramed(benchmark::State& state) { RawRoundTrips(state, SOCK_STREAM, StreamSend, StreamReceive); }
void BM_SeqPacketChunked(benchmark::State& state) { RawRoundTrips(state, SOCK_SEQPACKET, SeqSend, SeqReceive); }

// --- The pipe library ---------------------------------------------------------

void BM_PipeLibrary(benchmark::State& state) {
  BenchRoot();
  using namespace platform::pipe;
  PipeListener listener;
  if (listener.Listen(L"BenchPipe") != PipeResult::Ok) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread server([&] {
    for (;;) {
      PipeConnection c;
      if (listener.Accept(c, INFINITE) != PipeResult::Ok) return;
      std::string m;
      if (c.Receive(m, 5000) == PipeResult::Ok) c.Send(m, 5000);
    }
  });
  const std::string request(static_cast<std::size_t>(state.range(0)), 'r');
  std::string answer;
  TransactOptions options;
  options.waitMs = 1000;
  options.timeoutMs = 5000;
  for (auto _ : state) {
    if (TransactPipe(L"BenchPipe", request, answer, options) != PipeResult::Ok || answer.size() != request.size()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  listener.Stop();
  server.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

// --- The serving end of one question --------------------------------------------

class EchoPipeServer : public CNamedPipeServer {
 public:
  ~EchoPipeServer() override { Stop(); }
  bool HandleRequest(const std::wstring& request, const platform::pipe::PeerCredentials&,
                     std::wstring& answer) override {
    answer = request;
    return false;
  }
};

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One question on a connection of its own to the socket at `path`, as the
// core asks it.
bool AskOnce(const sockaddr_un& addr, const std::string& question, std::string& answer) {
  const platform::UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = owned.Get();
  return fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
         StreamSend(fd, question) && StreamReceive(fd, answer) && answer.size() == question.size();
}

void BM_QuestionServers(benchmark::State& state) {
  BenchRoot();
  using namespace platform::pipe;
  constexpr int kBatch = 200;
  EchoPipeServer client;
  PipeServerOptions options;
  options.maxRequestBytes = 1 << 20;
  PipeServeLoop loop;
  RawEchoServer echo(SOCK_STREAM, StreamSend, StreamReceive);
  PipeAddress clientAddress;
  PipeAddress loopAddress;
  if (!client.Start(L"BenchClientServer", options) ||
      loop.Start(L"BenchServeLoop",
                 [&loop](PipeServeLoop::Request r) {
                   loop.Answer(r.id, std::move(r.message));
                   return true;
                 }) != PipeResult::Ok ||
      ResolvePipeName(L"BenchClientServer", clientAddress) != PipeResult::Ok ||
      ResolvePipeName(L"BenchServeLoop", loopAddress) != PipeResult::Ok) {
    state.SkipWithError("a server did not start");
    return;
  }
  struct Road {
    const char* name;
    sockaddr_un addr;
    double wall = 0;
    double cpu = 0;
  };
  Road roads[] = {{"client", AddressOf(clientAddress.socketPath.string())},
                  {"fakeclient", AddressOf(loopAddress.socketPath.string())},
                  {"echo", AddressOf(echo.path())}};
  // UTF-16 text, as the questions are.
  const std::string question = [&] {
    std::string q;
    for (int i = 0; i < state.range(0) / 2; ++i) q += std::string("q\0", 2);
    return q;
  }();
  std::string answer;
  for (auto _ : state) {
    for (Road& road : roads) {
      const double cpu0 = ProcessCpuSeconds();
      const auto wall0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) {
        if (!AskOnce(road.addr, question, answer)) {
          state.SkipWithError((std::string(road.name) + ": question failed").c_str());
          return;
        }
      }
      road.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
      road.cpu += ProcessCpuSeconds() - cpu0;
    }
  }
  const double questions = static_cast<double>(state.iterations()) * kBatch;
  for (const Road& road : roads) {
    state.counters[std::string(road.name) + "_us"] = road.wall / questions * 1e6;
    state.counters[std::string(road.name) + "_cpu_us"] = road.cpu / questions * 1e6;
  }
  state.counters["client_x_echo"] = roads[0].wall / roads[2].wall;
  state.counters["fakeclient_x_echo"] = roads[1].wall / roads[2].wall;
  state.counters["client_cpu_x_echo"] = roads[0].cpu / roads[2].cpu;
  state.counters["fakeclient_cpu_x_echo"] = roads[1].cpu / roads[2].cpu;
  state.SetItemsProcessed(static_cast<std::int64_t>(questions) * 3);
  loop.Stop();
  client.Stop();
}

// The core's road of a question, one after another from one thread through
// the exchange loop, to the client's server (keeping connections, four
// handler threads) and to the fake client's serving loop: on a new
// connection each (as before) and on kept connections, both in one run.
// Counters: wall and process CPU per question of each, and kept/new.
void BM_KeptQuestions(benchmark::State& state) {
  BenchRoot();
  using namespace platform::pipe;
  constexpr int kBatch = 200;
  EchoPipeServer client;
  PipeServerOptions options;
  options.keepConnections = true;
  options.handlerThreads = 4;
  PipeServeLoop loop;
  loop.SetKeepConnections(true);
  if (!client.Start(L"BenchKeptClient", options) ||
      loop.Start(L"BenchKeptLoop", [&loop](PipeServeLoop::Request r) {
        loop.Answer(r.id, std::move(r.message));
        return true;
      }) != PipeResult::Ok) {
    state.SkipWithError("a server did not start");
    return;
  }
  PipeExchangeLoop asker;
  if (!asker.Start()) {
    state.SkipWithError("the exchange loop did not start");
    return;
  }
  struct Road {
    std::string name;
    const wchar_t* pipe;
    bool keep;
    double wall = 0;
    double cpu = 0;
  };
  Road roads[] = {{"client_new", L"BenchKeptClient", false},
                  {"client_kept", L"BenchKeptClient", true},
                  {"fakeclient_new", L"BenchKeptLoop", false},
                  {"fakeclient_kept", L"BenchKeptLoop", true}};
  std::string question;
  for (int i = 0; i < state.range(0) / 2; ++i) question += std::string("q\0", 2);
  for (auto _ : state) {
    for (Road& road : roads) {
      ExchangeOptions exchange;
      exchange.keepConnection = road.keep;
      const double cpu0 = ProcessCpuSeconds();
      const auto wall0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) {
        std::promise<PipeResult> ended;
        asker.Begin(road.pipe, question, exchange,
                    [&ended](PipeResult result, ExchangeStage, std::string) { ended.set_value(result); });
        if (ended.get_future().get() != PipeResult::Ok) {
          state.SkipWithError((road.name + ": question failed").c_str());
          return;
        }
      }
      road.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
      road.cpu += ProcessCpuSeconds() - cpu0;
    }
  }
  const double questions = static_cast<double>(state.iterations()) * kBatch;
  for (const Road& road : roads) {
    state.counters[road.name + "_us"] = road.wall / questions * 1e6;
    state.counters[road.name + "_cpu_us"] = road.cpu / questions * 1e6;
  }
  state.counters["client_kept_x_new"] = roads[1].wall / roads[0].wall;
  state.counters["fakeclient_kept_x_new"] = roads[3].wall / roads[2].wall;
  state.counters["client_kept_cpu_x_new"] = roads[1].cpu / roads[0].cpu;
  state.counters["fakeclient_kept_cpu_x_new"] = roads[3].cpu / roads[2].cpu;
  asker.Stop();
  loop.Stop();
  client.Stop();
}

}  // namespace

BENCHMARK(BM_KeptQuestions)->Arg(40)->UseRealTime();
BENCHMARK(BM_QuestionServers)->Arg(40)->UseRealTime();
BENCHMARK(BM_StreamFramed)->Arg(100)->Arg(200 * 1024)->UseRealTime();
BENCHMARK(BM_SeqPacketChunked)->Arg(100)->Arg(200 * 1024)->UseRealTime();
BENCHMARK(BM_PipeLibrary)->Arg(100)->Arg(200 * 1024)->UseRealTime();
