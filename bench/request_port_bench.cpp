// The request port's round trip: a peer sends one framed URL question and
// waits for the whole answer, over loopback, against the client's request
// server (uid check at accept, UTF-8 decoding, framing, dispatch, a
// member's URL decision with a warm category cache, the verdict encoded
// back) and against a bare echo served by the same socket layer (one poll
// thread, the same reads and queued writes). Both run in one benchmark; the
// counters give p50 and p99 of each in microseconds and the ratio of the
// medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "bench/decision_handlers.h"
#include "client/requests/category_cache.h"
#include "client/requests/request_server.h"
#include "client/requests/url_decision.h"
#include "platform/tcp/loopback_server.h"
#include "platform/tcp/tcp_stream.h"

namespace {

using namespace client::requests;
using client::usagelog::CUrlRecord;
using Clock = std::chrono::steady_clock;

bench::ScratchRoot g_root;  // settings are read under a scratch root

// The page of the question is known to the category cache, in no category.
class NoServer : public CategorizationComms {
 public:
  bool Connect(Deadline) override { return false; }
  bool Query(const std::wstring&, std::wstring&, Deadline) override { return false; }
  void Drop() override {}
};

// Answers every read with a reply of the request server's length.
class Echo : public platform::tcp::LoopbackServer::Handler {
 public:
  void OnOpen(std::uint64_t) override {}
  bool OnReceive(std::uint64_t, std::string_view, std::string& reply) override {
    reply = "N allowx#!0~~!";
    return true;
  }
  void OnClose(std::uint64_t) override {}
};

constexpr char kQuestion[] = "0!http://www.example.com/index.html~~!";
constexpr std::size_t kAnswerSize = sizeof("N allowx#!0~~!") - 1;

// One question and its whole answer; the time in microseconds.
double RoundTrip(platform::tcp::TcpStream& peer) {
  char buffer[256];
  const auto start = Clock::now();
  peer.SendAll(kQuestion);
  std::size_t got = 0;
  while (got < kAnswerSize) {
    const long n = peer.Receive(buffer, sizeof buffer);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void BM_RequestPortRoundTrip(benchmark::State& state) {
  UrlCategoryCache cache(CategoryCacheSettings{});
  cache.Add(L"www.example.com/index.html", 0);
  NoServer noServer;
  UrlDecisionHooks hooks;
  hooks.categorize = [&](const CUrlRecord& url, std::uint64_t& mask) {
    return CategorizeURL(url, mask, CategorizeContext{cache, noServer, [] { return true; }, [] {}, std::nullopt});
  };
  hooks.checkAlert = [](const std::wstring&, std::uint64_t) {};
  hooks.submitUsage = [](const client::usagelog::CUsageLogRequest&) {};
  SetUrlDecisionHooks(hooks);
  UrlBlockingSettings settings(true, 0x2);
  bench::DecisionHandlers handlers(settings);
  CRequestServer server(handlers, 0);
  server.Start(0);
  Echo echo;
  platform::tcp::LoopbackServer bare(echo, {});
  bare.Start(0);
  platform::tcp::TcpStream ours = platform::tcp::TcpStream::Connect("127.0.0.1", server.WaitListening());
  platform::tcp::TcpStream direct = platform::tcp::TcpStream::Connect("127.0.0.1", bare.WaitListening());
  if (!ours.Valid() || !direct.Valid()) {
    SetUrlDecisionHooks({});
    state.SkipWithError("cannot reach the servers");
    return;
  }
  // The decision answers the question as the echo does, at the same length.
  ours.SendAll(kQuestion);
  std::string first(kAnswerSize, '\0');
  std::size_t got = 0;
  while (got < kAnswerSize) {
    const long n = ours.Receive(first.data() + got, kAnswerSize - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (first != "N allowx#!0~~!") state.SkipWithError("the decision gives another answer");
  std::vector<double> oursUs;
  std::vector<double> directUs;
  for (auto _ : state) {
    oursUs.push_back(RoundTrip(ours));
    directUs.push_back(RoundTrip(direct));
  }
  SetUrlDecisionHooks({});
  state.counters["ours_p50_us"] = Percentile(oursUs, 0.50);
  state.counters["ours_p99_us"] = Percentile(oursUs, 0.99);
  state.counters["direct_p50_us"] = Percentile(directUs, 0.50);
  state.counters["direct_p99_us"] = Percentile(directUs, 0.99);
  state.counters["ratio_p50"] = Percentile(oursUs, 0.50) / Percentile(directUs, 0.50);
}
BENCHMARK(BM_RequestPortRoundTrip)->Iterations(20000);

}  // namespace
