// Instant-messaging monitor data: one Yahoo message chunk as the filters send
// it, a "PX:monitordata" request with one decimal number per byte, answered
// whole (message taken apart, numbers read, monitor fed, watch queue drained,
// reply framed), against the direct path of the same bytes handed to a
// monitor as units. Both run in one iteration; the counters give chunks per
// second and the ratio of our path to the direct one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "client/requests/im_monitor_commands.h"
#include "client/requests/im_yahoo_monitor.h"
#include "client/requests/request_protocol.h"
#include "client/requests/testing/neutral_handlers.h"

namespace {

using namespace client::requests;

class CountingOutput final : public im::ImMonitorOutput {
 public:
  explicit CountingOutput(im::ImWatchRequestQueue& watches) : m_watches(watches) {}
  void LogMessage(bool, int, const std::wstring&, const std::wstring& text) override { logged += text.size(); }
  void QueueWatch(const im::ImWatchRequest& request) override { m_watches.Push(request); }
  std::size_t logged = 0;

 private:
  im::ImWatchRequestQueue& m_watches;
};

class MonitorHandlers final : public client::requests::testing::NeutralHandlers {
 public:
  explicit MonitorHandlers(im::ImMonitorRoad& road) : m_road(road) {}
  std::wstring ProcessExtended(const std::wstring& body) override {
    return im::ProcessMonitorCommand(body, m_road).value_or(L"PX:req-unknown");
  }

 private:
  im::ImMonitorRoad& m_road;
};

std::string YahooMessage() {
  const std::string sep = "\xC0\x80";
  std::string data = "5" + sep + "kid" + sep + "4" + sep + "pal" + sep + "14" + sep +
                     "<font face=\"Arial\">" + std::string(120, 'x') + sep + "97" + sep + "1" + sep;
  std::string packet = "YMSG";
  packet += std::string("\x00\x10\x00\x00", 4);
  packet += static_cast<char>(data.size() >> 8);
  packet += static_cast<char>(data.size() & 0xFF);
  packet += std::string("\x00\x06", 2);
  packet += std::string(8, '\0');
  return packet + data;
}

void BM_MonitorDataYahooChunk(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string bytes = YahooMessage();
  std::wstring message = L"42!PX:monitordata 9 I 2 " + std::to_wstring(bytes.size());
  for (unsigned char b : bytes) message += L" " + std::to_wstring(static_cast<int>(b));
  const im::Units units = im::UnitsFromBytes(bytes);

  im::ImWatchRequestQueue watches;
  CountingOutput output(watches);
  im::ImMonitorTable table(output);
  im::ImMonitorRoad road{[] { return true; }, table, watches};
  MonitorHandlers handlers(road);
  CountingOutput directOutput(watches);
  im::CProtocolStateYIM direct(directOutput);

  double ours = 0;
  double bare = 0;
  std::size_t done = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(ProcessRequest(message, handlers));
    const auto middle = Clock::now();
    direct.OnData(true, units);
    const auto end = Clock::now();
    ours += std::chrono::duration<double>(middle - start).count();
    bare += std::chrono::duration<double>(end - middle).count();
    ++done;
  }
  if (output.logged != directOutput.logged) state.SkipWithError("the two paths logged differently");
  state.counters["chunks_per_s"] = static_cast<double>(done) / ours;
  state.counters["direct_per_s"] = static_cast<double>(done) / bare;
  state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_MonitorDataYahooChunk);

}  // namespace
