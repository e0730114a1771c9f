// The request port's round trip: a peer sends one framed URL question and
// waits for the whole answer, over loopback, against the client's request
// server (uid check at accept, UTF-8 decoding, framing, dispatch, the
// verdict encoded back) and against a bare echo served by the same socket
// layer (one poll thread, the same reads and queued writes). Both run in
// one benchmark; the counters give p50 and p99 of each in microseconds and
// the ratio of the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "client/requests/request_server.h"
#include "platform/tcp/loopback_server.h"
#include "platform/tcp/tcp_stream.h"

namespace {

using namespace client::requests;
using Clock = std::chrono::steady_clock;

class AllowAll : public RequestHandlers {
 public:
  bool CheckProgram(const std::wstring&, const std::wstring&) override { return false; }
  void RecordProgramRun(const std::wstring&, const std::wstring&) override {}
  bool CheckProtocol(const std::wstring&) override { return false; }
  bool GetEmailControlState() override { return false; }
  bool IsBlockedEmailAccount(const std::wstring&) override { return false; }
  bool CheckEmailCorrespondent(const std::wstring&, bool) override { return false; }
  std::wstring ProcessExtended(const std::wstring&) override { return L"PX:ok"; }
  int CheckSite(const std::wstring&, std::wstring&) override { return 0; }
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
  AllowAll handlers;
  CRequestServer server(handlers, 0);
  server.Start(0);
  Echo echo;
  platform::tcp::LoopbackServer bare(echo, {});
  bare.Start(0);
  platform::tcp::TcpStream ours = platform::tcp::TcpStream::Connect("127.0.0.1", server.WaitListening());
  platform::tcp::TcpStream direct = platform::tcp::TcpStream::Connect("127.0.0.1", bare.WaitListening());
  if (!ours.Valid() || !direct.Valid()) {
    state.SkipWithError("cannot reach the servers");
    return;
  }
  std::vector<double> oursUs;
  std::vector<double> directUs;
  for (auto _ : state) {
    oursUs.push_back(RoundTrip(ours));
    directUs.push_back(RoundTrip(direct));
  }
  state.counters["ours_p50_us"] = Percentile(oursUs, 0.50);
  state.counters["ours_p99_us"] = Percentile(oursUs, 0.99);
  state.counters["direct_p50_us"] = Percentile(directUs, 0.50);
  state.counters["direct_p99_us"] = Percentile(directUs, 0.99);
  state.counters["ratio_p50"] = Percentile(oursUs, 0.50) / Percentile(directUs, 0.50);
}
BENCHMARK(BM_RequestPortRoundTrip)->Iterations(20000);

}  // namespace
