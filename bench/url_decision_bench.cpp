// URL decisions with warm caches: the whole answer to a filter's URL
// question (message taken apart, URL parsed, overrides matched, category
// mask from the cache, verdict framed) against the direct path of the same
// question (host cut out of the text and its mask read from a hash map).
// Both run in one iteration; the counters give decisions per second and the
// ratio of our path to the direct one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/requests/category_cache.h"
#include "client/requests/request_protocol.h"
#include "client/requests/url_decision.h"

namespace {

using namespace client::requests;

class DecisionHandlers : public RequestHandlers {
 public:
  explicit DecisionHandlers(UrlBlockingSettings& settings) : m_settings(settings) {}
  bool CheckProgram(const std::wstring&, const std::wstring&) override { return false; }
  void RecordProgramRun(const std::wstring&, const std::wstring&) override {}
  bool CheckProtocol(const std::wstring&) override { return false; }
  bool GetEmailControlState() override { return false; }
  bool IsBlockedEmailAccount(const std::wstring&) override { return false; }
  bool CheckEmailCorrespondent(const std::wstring&, bool) override { return false; }
  std::wstring ProcessExtended(const std::wstring&) override { return L"PX:ok"; }
  int CheckSite(const std::wstring& url, std::wstring& extra) override { return m_settings.CheckSite(url, extra); }

 private:
  UrlBlockingSettings& m_settings;
};

constexpr int kSites = 64;

void BM_UrlDecisionWarm(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  UrlCategoryCache cache(CategoryCacheSettings{});
  std::unordered_map<std::wstring, std::uint64_t> direct;
  std::vector<std::wstring> messages;
  std::vector<std::wstring> hosts;
  for (int i = 0; i < kSites; ++i) {
    const std::wstring host = L"www.site" + std::to_wstring(i) + L".com";
    cache.Add(host + L"/page", static_cast<std::uint64_t>(i));
    direct[host] = static_cast<std::uint64_t>(i);
    hosts.push_back(host);
    messages.push_back(std::to_wstring(100 + i) + L"!77\u00F0http://" + host + L"/page");
  }
  UrlDecisionHooks hooks;
  hooks.categorize = [&cache](const CUrlRecord& url, std::uint64_t& mask) {
    return cache.Lookup(url.raw.substr(7), mask);
  };
  hooks.checkAlert = [](const std::wstring&, std::uint64_t) {};
  hooks.submitUsage = [](const client::usagelog::CUsageLogRequest&) {};
  SetUrlDecisionHooks(hooks);
  UrlBlockingSettings settings(true, 0x2);
  settings.Overrides().Allows().Add(L"allowed.example.com", false);
  settings.Overrides().Denies().Add(L"denied.example.com", false);
  DecisionHandlers handlers(settings);

  double ours = 0;
  double bare = 0;
  std::size_t done = 0;
  for (auto _ : state) {
    const std::wstring& message = messages[done % kSites];
    const auto start = Clock::now();
    benchmark::DoNotOptimize(ProcessRequest(message, handlers));
    const auto middle = Clock::now();
    const std::wstring& text = message;
    const std::size_t hostStart = text.find(L"://") + 3;
    const std::wstring host = text.substr(hostStart, text.find(L'/', hostStart) - hostStart);
    benchmark::DoNotOptimize(direct.find(host));
    const auto end = Clock::now();
    ours += std::chrono::duration<double>(middle - start).count();
    bare += std::chrono::duration<double>(end - middle).count();
    ++done;
  }
  SetUrlDecisionHooks({});
  state.counters["decisions_per_s"] = static_cast<double>(done) / ours;
  state.counters["direct_per_s"] = static_cast<double>(done) / bare;
  state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_UrlDecisionWarm);

}  // namespace
