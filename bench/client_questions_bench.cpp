// Questions of one user to the user's client, asked from N threads at once:
// our road (a waited CMyClientInterface::QueryClient, WaitForClientAnswer:
// message id, frame, the client check, the pipe client and its
// connections, the fake client's table and record) against the direct road
// (each thread connects to an echo server on the same kind of socket, sends
// the same framed question, reads the answer and closes). Both run in the same iteration; the counters give questions
// per second of each and ours/direct.
//
// Run the Release build (-DCMAKE_BUILD_TYPE=Release -DKS_BENCH=ON):
//   build/rel/bench/client_questions_bench
//
// Measured on a shared 8-core VM under a load of about 10, questions per
// second of one user (ours / direct):
//   threads   one worker carrying every question    asking thread carries its own
//      1         2.7k / 12.5k (0.22)                  10.9k / 13.5k (0.80)
//      4         6.0k / 16.1k (0.37)                  28.9k / 33.9k (0.85)
//      8         8.9k / 26.0k (0.34)                  21.4k / 36.7k (0.58)
//     16        10.2k / 41.9k (0.24)                  19.6k / 49.5k (0.40)
// Past four threads ours is held to the client's four connections, on
// purpose: the real client answers one connection at a time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_root.h"
#include "core/service/client/answer_wait.h"
#include "core/service/client/my_client_interface.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/sync/event.h"
#include "tests/fakeclient/fake_client.h"

namespace {

bench::ScratchRoot g_root;

using Clock = std::chrono::steady_clock;
using testkit::FakeClient;

constexpr int kQuestionsPerThread = 2000;
constexpr int kEchoThreads = 8;
const std::wstring kQuestion = L"7\u00F0http://www.example.com/some/page.html";

// Answers every message with itself, serving connections side by side as
// the fake client does (threads taking turns at accepting).
class EchoServer {
 public:
  explicit EchoServer(const std::wstring& name) {
    if (m_listener.Listen(name) != platform::pipe::PipeResult::Ok) std::abort();
    for (int i = 0; i < kEchoThreads; ++i) m_threads.emplace_back([this] { Serve(); });
  }
  ~EchoServer() {
    m_stop.Set();
    m_listener.Stop();
    for (std::thread& thread : m_threads) thread.join();
  }

 private:
  void Serve() {
    for (;;) {
      platform::pipe::PipeConnection c;
      platform::pipe::PipeResult accepted;
      {
        std::lock_guard turn(m_turn);
        accepted = m_listener.Accept(c, INFINITE, &m_stop);
      }
      if (accepted != platform::pipe::PipeResult::Ok) {
        if (m_stop.IsSet()) return;
        continue;
      }
      std::wstring message;
      if (c.ReceiveText(message, 5000, &m_stop) == platform::pipe::PipeResult::Ok) c.SendText(message, 5000, &m_stop);
    }
  }

  platform::pipe::PipeListener m_listener;
  platform::Event m_stop{platform::Event::Kind::Manual, false};
  std::mutex m_turn;
  std::vector<std::thread> m_threads;
};

// Seconds that `threads` threads take to run `ask` kQuestionsPerThread times
// each; counts the failures.
double Burst(int threads, const std::function<bool()>& ask, std::atomic<int>& failures) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> askers;
  for (int t = 0; t < threads; ++t) {
    askers.emplace_back([&] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kQuestionsPerThread; ++i) {
        if (!ask()) ++failures;
      }
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (std::thread& asker : askers) asker.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A user whose client allows every page at once, and the core's interface
// to it, both started.
struct AllowingUser {
  explicit AllowingUser(std::uint32_t uid) : fake(uid), client(FakeClient::SidOf(uid)) {
    fake.SetDefault(L"N allowx#");
    if (fake.Start() != platform::pipe::PipeResult::Ok) std::abort();
    if (!client.Start()) std::abort();
  }
  FakeClient fake;
  core::service::CMyClientInterface client;
};

void BM_QuestionsOfOneUser(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::uint32_t uid = static_cast<std::uint32_t>(::geteuid());

  AllowingUser user(uid);
  core::service::CMyClientInterface& client = user.client;

  const std::wstring echoName = L"KsBenchEcho";
  EchoServer echo(echoName);
  const std::wstring framed = L"101!" + kQuestion + L"~~!";

  std::atomic<int> failures{0};
  double oursSeconds = 0;
  double directSeconds = 0;
  for (auto _ : state) {
    oursSeconds += Burst(
        threads,
        [&] {
          std::wstring answer;
          return core::service::WaitForClientAnswer(client, kQuestion, answer) == core::service::ClientAnswer_Answered;
        },
        failures);
    directSeconds += Burst(
        threads,
        [&] {
          std::wstring answer;
          return platform::pipe::TransactPipeText(echoName, framed, answer) == platform::pipe::PipeResult::Ok;
        },
        failures);
  }
  client.Stop();
  if (failures.load() != 0) state.SkipWithError("questions failed");

  const double questions = static_cast<double>(state.iterations()) * threads * kQuestionsPerThread;
  state.counters["ours_per_s"] = questions / oursSeconds;
  state.counters["direct_per_s"] = questions / directSeconds;
  state.counters["ours_over_direct"] = directSeconds / oursSeconds;
  state.counters["ours_us"] = oursSeconds * 1e6 / questions * threads;
}
BENCHMARK(BM_QuestionsOfOneUser)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond);

// The site question of a kept-alive GET as the core asks it, without
// waiting (CMyClientInterface::ShouldBlockSite: the question's text
// and its bytes, the message id, the pipe client's exchange loop, the
// answer read back into a verdict), one after another, against the same
// framed question sent to the same fake client directly. The difference is
// our user-space road of one question. The machine's load sways the times;
// the CPU of the process (this side and the fake client's, both in it) per
// question holds steadier.
double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_SiteQuestionWithoutWaiting(benchmark::State& state) {
  const std::uint32_t uid = static_cast<std::uint32_t>(::geteuid());
  AllowingUser user(uid);
  FakeClient& fake = user.fake;
  core::service::CMyClientInterface& client = user.client;
  const std::string url = "http://www.example.com/some/page.html";
  const std::wstring framed = L"101!7\u00F0http://www.example.com/some/page.html~~!";

  int failures = 0;
  double oursSeconds = 0;
  double directSeconds = 0;
  double oursCpu = 0;
  double directCpu = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    double cpu = ProcessCpuSeconds();
    for (int i = 0; i < kQuestionsPerThread; ++i) {
      std::promise<bool> verdict;
      client.ShouldBlockSite(7, url, core::service::AskedFrom{}, [&verdict](bool block, std::string) { verdict.set_value(block); });
      if (verdict.get_future().get()) ++failures;
    }
    oursSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    oursCpu += ProcessCpuSeconds() - cpu;
    start = Clock::now();
    cpu = ProcessCpuSeconds();
    for (int i = 0; i < kQuestionsPerThread; ++i) {
      std::wstring answer;
      if (platform::pipe::TransactPipeText(fake.PipeName(), framed, answer) != platform::pipe::PipeResult::Ok) {
        ++failures;
      }
    }
    directSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    directCpu += ProcessCpuSeconds() - cpu;
  }
  client.Stop();
  if (failures != 0) state.SkipWithError("questions failed");
  const double questions = static_cast<double>(state.iterations()) * kQuestionsPerThread;
  state.counters["ours_us"] = oursSeconds * 1e6 / questions;
  state.counters["direct_us"] = directSeconds * 1e6 / questions;
  state.counters["ours_over_direct"] = directSeconds / oursSeconds;
  state.counters["ours_cpu_us"] = oursCpu * 1e6 / questions;
  state.counters["direct_cpu_us"] = directCpu * 1e6 / questions;
}
BENCHMARK(BM_SiteQuestionWithoutWaiting)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
