// What following a connection's HTTP requests and answers costs the stream
// inspector per chunk, against the direct path of finding a head's end with
// one search: a typical GET in one chunk, three pipelined requests, and a
// 16 KiB answer with a length. Each benchmark times both paths in the same
// run and reports ours, the direct one and their ratio (ns per chunk).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/connection/http_framing.h"

namespace {

using core::service::HttpRequestFramer;
using core::service::HttpRequestPiece;
using core::service::HttpResponseFramer;
using Clock = std::chrono::steady_clock;

const std::string kGet =
    "GET /news/today.html?id=42 HTTP/1.1\r\nHost: www.example.test\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
    "Accept: text/html,application/xhtml+xml\r\nAccept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n"
    "Cookie: session=0123456789abcdef; theme=dark\r\nConnection: keep-alive\r\n\r\n";

// The direct path: the end of every head in the chunk by plain searches.
std::size_t DirectHeads(std::string_view chunk) {
  std::size_t count = 0;
  for (std::size_t at = chunk.find("\r\n\r\n"); at != std::string_view::npos; at = chunk.find("\r\n\r\n", at + 4)) {
    ++count;
  }
  return count;
}

template <typename Ours>
void Compare(benchmark::State& state, std::string_view chunk, Ours ours) {
  constexpr int kRounds = 64;
  double oursNs = 0;
  double directNs = 0;
  std::size_t chunks = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(ours(chunk));
    const auto middle = Clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(DirectHeads(chunk));
    const auto end = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(middle - start).count();
    directNs += std::chrono::duration<double, std::nano>(end - middle).count();
    chunks += kRounds;
  }
  state.counters["ours_ns"] = oursNs / static_cast<double>(chunks);
  state.counters["direct_ns"] = directNs / static_cast<double>(chunks);
  state.counters["ratio"] = directNs > 0 ? oursNs / directNs : 0;
}

std::size_t FrameRequests(std::string_view chunk) {
  HttpRequestFramer framer;
  std::vector<HttpRequestPiece> pieces;
  framer.Feed(chunk, pieces);
  return pieces.size();
}

void BM_OneGetPerChunk(benchmark::State& state) { Compare(state, kGet, FrameRequests); }
BENCHMARK(BM_OneGetPerChunk);

void BM_ThreePipelinedRequests(benchmark::State& state) {
  const std::string chunk = kGet + kGet + kGet;
  Compare(state, chunk, FrameRequests);
}
BENCHMARK(BM_ThreePipelinedRequests);

void BM_AnswerWithALength(benchmark::State& state) {
  const std::string chunk =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 16384\r\n\r\n" + std::string(16384, 'x');
  Compare(state, chunk, [](std::string_view data) {
    HttpResponseFramer framer;
    std::vector<std::size_t> ends;
    framer.Feed(data, ends, [] { return true; });
    return ends.size();
  });
}
BENCHMARK(BM_AnswerWithALength);

}  // namespace
