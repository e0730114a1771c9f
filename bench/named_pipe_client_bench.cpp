// What the pipe client adds to a pipe round trip: the same 100-byte request
// answered by the same server, once as a direct Transact and once as a
// waited Query. Both run on the calling thread; the Query also takes one of
// the client's connections and checks that no queued request made before it
// is still waiting, which costs a lock or two, not a thread hand-off.
// (Before waited requests were carried on the caller's thread, the Query
// went through the client's worker: direct 15 us, through the worker 91 us
// a round trip, release build, 8-core VM.)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/pipe/named_pipe_client.h"
#include "platform/pipe/pipe_listener.h"

namespace {

void UseTemporaryRoot() {
  static const bool done = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ksnpcbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    setenv("KINSHIELD_ROOT", tmpl.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::getenv("KINSHIELD_ROOT"), ec);
    });
    return true;
  }();
  (void)done;
}

// Answers every request with itself until stopped.
class EchoServer {
 public:
  explicit EchoServer(const wchar_t* name) {
    if (m_listener.Listen(name) != platform::pipe::PipeResult::Ok) std::abort();
    m_thread = std::thread([this] {
      for (;;) {
        platform::pipe::PipeConnection c;
        if (m_listener.Accept(c, INFINITE) != platform::pipe::PipeResult::Ok) return;
        std::wstring request;
        if (c.ReceiveText(request, 5000) == platform::pipe::PipeResult::Ok) c.SendText(request, 5000);
      }
    });
  }
  ~EchoServer() {
    m_listener.Stop();
    m_thread.join();
  }

 private:
  platform::pipe::PipeListener m_listener;
  std::thread m_thread;
};

void BM_DirectTransact(benchmark::State& state) {
  UseTemporaryRoot();
  EchoServer server(L"NpcBenchDirect");
  CNamedPipeClient client(L"NpcBenchDirect");
  const std::wstring request(50, L'q');
  std::wstring reply;
  for (auto _ : state) {
    if (client.Transact(request, reply) != PipeClientStatus_Success) state.SkipWithError("transaction failed");
  }
}
BENCHMARK(BM_DirectTransact);

void BM_WaitedQuery(benchmark::State& state) {
  UseTemporaryRoot();
  EchoServer server(L"NpcBenchQueued");
  CNamedPipeClient client(L"NpcBenchQueued");
  if (!client.Start()) std::abort();
  const std::wstring request(50, L'q');
  std::wstring reply;
  for (auto _ : state) {
    if (client.Query(request, reply) != PipeClientStatus_Success) state.SkipWithError("query failed");
  }
  client.Stop();
}
BENCHMARK(BM_WaitedQuery);

}  // namespace
