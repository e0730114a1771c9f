// The core's request pipe against the bare pipe, in one run: the round trip
// (connect, one request, one answer, close) of a content-filter request to
// CServiceInterface (the suite's pipe server reading every client at once,
// the XML parse, the caller checks, the session manager's setter), next to
// the same round trip to an echo server on the pipe library alone, which
// accepts and answers one client at a time. Reports the median and the 99th
// percentile of each in microseconds and their ratios (request / bare).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_root.h"
#include "core/service/requests/service_interface.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/sync/event.h"

namespace {

bench::ScratchRoot g_root;

constexpr const wchar_t* kBarePipe = L"KsBench_Bare";
constexpr const wchar_t* kRequest = L"<content-filter command=\"SetLocale\" usersid=\"\" argument1=\"de-DE\"/>";

// Echoes each request back, one client at a time.
class BareServer {
 public:
  BareServer() {
    if (m_listener.Listen(kBarePipe) != platform::pipe::PipeResult::Ok) std::abort();
    m_thread = std::thread([this] {
      for (;;) {
        platform::pipe::PipeConnection connection;
        if (m_listener.Accept(connection, INFINITE, &m_stop) != platform::pipe::PipeResult::Ok) return;
        std::wstring text;
        if (connection.ReceiveText(text, 5000) == platform::pipe::PipeResult::Ok) connection.SendText(text, 5000);
      }
    });
  }
  ~BareServer() {
    m_stop.Set();
    m_thread.join();
    m_listener.Stop();
  }

 private:
  platform::pipe::PipeListener m_listener;
  platform::Event m_stop;
  std::thread m_thread;
};

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
  return samples[index];
}

double RoundTripUs(const wchar_t* pipe, bool& ok) {
  std::wstring answer;
  const auto start = std::chrono::steady_clock::now();
  ok = platform::pipe::TransactPipeText(pipe, kRequest, answer) == platform::pipe::PipeResult::Ok && !answer.empty();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void BM_RequestPipeVsBarePipe(benchmark::State& state) {
  auto sessions = std::make_shared<core::service::CSessionManager>();
  core::service::RequestDispatchParts parts;
  parts.sessions = [sessions] { return sessions; };
  if (!core::service::CServiceInterface::Start(std::move(parts))) {
    state.SkipWithError("the request pipe cannot be made");
    return;
  }
  {
    BareServer bare;
    std::vector<double> request;
    std::vector<double> direct;
    for (auto _ : state) {
      bool ok = false;
      // Alternated, so that both see the same machine load.
      request.push_back(RoundTripUs(core::service::kRequestPipeName, ok));
      if (ok) direct.push_back(RoundTripUs(kBarePipe, ok));
      if (!ok) {
        state.SkipWithError("round trip failed");
        break;
      }
    }
    const double requestMedian = Percentile(request, 0.5);
    const double requestP99 = Percentile(request, 0.99);
    const double bareMedian = Percentile(direct, 0.5);
    const double bareP99 = Percentile(direct, 0.99);
    state.counters["request_median_us"] = requestMedian;
    state.counters["request_p99_us"] = requestP99;
    state.counters["bare_median_us"] = bareMedian;
    state.counters["bare_p99_us"] = bareP99;
    state.counters["ratio_median"] = bareMedian > 0 ? requestMedian / bareMedian : 0;
    state.counters["ratio_p99"] = bareP99 > 0 ? requestP99 / bareP99 : 0;
  }
  core::service::CServiceInterface::Stop();
}
BENCHMARK(BM_RequestPipeVsBarePipe)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
