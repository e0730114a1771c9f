// URL decisions with warm caches: the whole answer to a filter's URL
// question (message taken apart, URL parsed, overrides matched, category
// mask from the cache, verdict framed) against the direct path of the same
// question (host cut out of the text and its mask read from a hash map).
// Both run in one iteration; the counters give decisions per second, the
// ratio of our path to the direct one and the heap allocations one decision
// makes (every operator new of the program is counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_root.h"
#include "bench/decision_handlers.h"
#include "client/requests/category_cache.h"
#include "client/requests/request_protocol.h"
#include "client/requests/url_decision.h"
#include "client/settings/session_login.h"
#include "client/settings/user_filter_settings.h"
#include "client/settings/user_session.h"
#include "client/usagelog/usage_log_queue.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Every plain form goes the same way, so that no block from one allocator
// reaches the other's release (a sanitizer's own array or no-throw forms
// would otherwise pair with the free below).
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
// The forms above allocate with malloc, so free is their matching release.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// Settings and data files live under a scratch root.
bench::ScratchRoot g_root;

using namespace client::requests;
using client::usagelog::CUrlRecord;

// The road to the categorisation server; never reached with warm caches.
class NoServer : public CategorizationComms {
 public:
  bool Connect(Deadline) override { return false; }
  bool Query(const std::wstring&, std::wstring&, Deadline) override { return false; }
  void Drop() override {}
};

constexpr int kSites = 64;

// The questions, warm in the category cache, and the direct path's map.
struct Sites {
  UrlCategoryCache cache{CategoryCacheSettings{}};
  std::unordered_map<std::wstring, std::uint64_t> direct;
  std::vector<std::wstring> messages;
  NoServer server;

  Sites() {
    for (int i = 0; i < kSites; ++i) {
      const std::wstring host = L"www.site" + std::to_wstring(i) + L".com";
      cache.Add(host + L"/page", static_cast<std::uint64_t>(i));
      direct[host] = static_cast<std::uint64_t>(i);
      messages.push_back(std::to_wstring(100 + i) + L"!77\u00F0http://" + host + L"/page");
    }
  }
  // The categoriser the program installs, over the warm cache.
  decltype(UrlDecisionHooks::categorize) Categorizer() {
    return [this](const CUrlRecord& url, std::uint64_t& mask) {
      return CategorizeURL(url, mask, CategorizeContext{cache, server, [] { return true; }, [] {}, std::nullopt});
    };
  }
};

// Each iteration answers every message kRounds times by each path; a batch
// is timed as a whole by the processor time it took, so neither the clock's
// own cost nor the time the loaded machine gives to others counts in either
// figure. `between` runs untimed after each batch.
template <typename Between>
void RunBatches(benchmark::State& state, Sites& sites, RequestHandlers& handlers, Between between) {
  constexpr int kRounds = 4;
  const auto cpuSeconds = [] { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
  double ours = 0;
  double bare = 0;
  std::size_t done = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    const double start = cpuSeconds();
    for (int round = 0; round < kRounds; ++round) {
      for (const std::wstring& message : sites.messages) benchmark::DoNotOptimize(ProcessRequest(message, handlers));
    }
    const double middle = cpuSeconds();
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    for (int round = 0; round < kRounds; ++round) {
      for (const std::wstring& text : sites.messages) {
        const std::size_t hostStart = text.find(L"://") + 3;
        const std::wstring host = text.substr(hostStart, text.find(L'/', hostStart) - hostStart);
        benchmark::DoNotOptimize(sites.direct.find(host));
      }
    }
    const double end = cpuSeconds();
    ours += middle - start;
    bare += end - middle;
    done += kRounds * sites.messages.size();
    between();
  }
  state.counters["decisions_per_s"] = static_cast<double>(done) / ours;
  state.counters["direct_per_s"] = static_cast<double>(done) / bare;
  state.counters["ratio"] = ours / bare;
  state.counters["allocs_per_decision"] = static_cast<double>(allocations) / static_cast<double>(done);
}

// The decision of one member's profile, with the alert rules and the usage
// log left out.
void BM_UrlDecisionWarm(benchmark::State& state) {
  Sites sites;
  UrlDecisionHooks hooks;
  hooks.categorize = sites.Categorizer();
  hooks.checkAlert = [](const std::wstring&, std::uint64_t) {};
  hooks.submitUsage = [](const client::usagelog::CUsageLogRequest&) {};
  SetUrlDecisionHooks(hooks);
  UrlBlockingSettings settings(true, 0x2);
  settings.Overrides().Allows().Add(L"allowed.example.com", false);
  settings.Overrides().Denies().Add(L"denied.example.com", false);
  bench::DecisionHandlers handlers(settings);
  RunBatches(state, sites, handlers, [] {});
  SetUrlDecisionHooks({});
}
BENCHMARK(BM_UrlDecisionWarm);

// The program's whole road: the session's handlers, Session_CheckSite with
// its locks, the default profile asked first and then the logged-in
// member's, the member's alert rules and usage-log settings, each record's
// line queued (the queue is emptied, untimed, after each batch, as the
// logging thread would).
void BM_UrlDecisionSessionRoad(benchmark::State& state) {
  using namespace client::settings;
  Sites sites;
  InstallUrlDecision();
  UrlDecisionHooks hooks;
  hooks.categorize = sites.Categorizer();
  // Decisions under the session lock read the cache alone, as the
  // program's categoriser has them do.
  hooks.cachedCategory = [&sites](const CUrlRecord& url, std::uint64_t& mask) {
    return LookUpCachedCategory(url, mask, sites.cache);
  };
  SetUrlDecisionHooks(hooks);
  const std::wstring reply =
      L"|user|anna<BR>|password|anna-pass<BR>|blocking|Y<BR>|timebank|-1<BR>|logging|YNNYN<BR>"
      L"|catmask|0100000000000000000000000000000000000000000000000000000000000000<BR>"
      L"|logmask|1111111111111111111111111111111111111111111111111111111111111111<BR>";
  EnterSessionLock();
  Session_Install(std::make_shared<CUserSession>(L"anna", L"anna-pass", false, &reply));
  LeaveSessionLock();
  // The member's profile decides: site 2 is in the blocked category 1.
  if (ProcessRequest(sites.messages[2], SessionRequestHandlers()) != L"Y cat&cat=1,#!102~~!") {
    state.SkipWithError("the member's profile does not decide");
  }
  RunBatches(state, sites, SessionRequestHandlers(), [] {
    while (client::usagelog::UsageLogQueue::Instance().Pop()) {
    }
  });
  Session_Destroy();
  FreeFilterSettings();
  SetUrlDecisionHooks({});
  SetUrlPolicyFactory({});
}
BENCHMARK(BM_UrlDecisionSessionRoad);

}  // namespace
