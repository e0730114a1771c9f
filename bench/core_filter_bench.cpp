// Decisions per second of one user's filter for plain HTTP, with the user's
// client played in-process (answers at once, no pipe), so that the figure is
// the filter's own cost: the login gate on the kept client state, the
// request's URL rebuilt, the site question written and its answer read, and
// for a blocked site the denied-page answer recorded and the server's answer
// replaced. Runs under its own temporary root with logging off (LogLevel 0:
// one registry read per decision).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_root.h"
#include "core/service/connection/connection_record.h"
#include "core/service/connection/stream_buffer.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/filter/filter.h"
#include "core/service/filter/testing/scripted_client_questions.h"
#include "core/service/helpers/core_registry.h"

namespace {

using namespace core::service;

bench::ScratchRoot g_root;

// As installed: the logging key exists, with logging off.
const bool g_loggingKey = [] {
  WriteRegistryDWORD(kCoreLoggingKey, kCoreLogLevelValue, 0);
  return true;
}();

constexpr char kRequest[] =
    "GET /news/today.html?edition=int HTTP/1.1\r\nHost: www.Example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: text/html,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\nConnection: keep-alive\r\n\r\n";

std::unique_ptr<CFilter> MakeFilter(const wchar_t* siteReply) {
  auto client = std::make_unique<CScriptedClientQuestions>();
  client->SetRecording(false);
  client->AnswerExact(L"PX:getclientstate", L"65540");
  client->AnswerExact(L"PX:queryautologin", L"PX:Y");
  client->AnswerPrefix(L"PX:", L"0");
  client->AnswerPrefix(L"AR:", L"AR:ok");
  client->AnswerPrefix(L"AB:", L"AB:N");
  client->SetDefault(siteReply);
  FilterParts parts;
  parts.client = std::move(client);
  parts.sites = std::make_unique<SSLSiteIdentity>([](const std::wstring&) { return std::optional<std::wstring>(); });
  parts.settings = FilterSettings::Defaults();
  auto filter = std::make_unique<CFilter>(L"S-1-22-1-1000", std::move(parts));
  filter->Answers().SetLocale("en-US");
  filter->Answers().SetAffID("0");
  // The first decision refreshes the lists; the next one learns the state.
  for (int i = 0; i < 2; ++i) {
    filter->InspectOutbound(*CreateConnectionRecord(1, L"", L"1.2.3.4", 80, L"/usr/bin/b", 1, false, nullptr),
                            CStreamBuffer(std::string(kRequest)));
  }
  return filter;
}

// An allowed GET: the request decided, the server's answer passes.
void BM_AllowedGet(benchmark::State& state) {
  auto filter = MakeFilter(L"N allowx#");
  const CStreamBuffer request{std::string(kRequest)};
  const CStreamBuffer response{std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n")};
  std::uint64_t id = 1;
  for (auto _ : state) {
    auto record = CreateConnectionRecord(++id, L"S-1-22-1-1000", L"1.2.3.4", 80, L"/usr/bin/b", 1, false, nullptr);
    benchmark::DoNotOptimize(filter->InspectOutbound(*record, request));
    benchmark::DoNotOptimize(filter->InspectInbound(*record, response));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllowedGet);

// A blocked GET: the denied-page answer recorded and put in place of the
// server's.
void BM_BlockedGet(benchmark::State& state) {
  auto filter = MakeFilter(L"Y cat&cat=3,#");
  const CStreamBuffer request{std::string(kRequest)};
  const CStreamBuffer response{std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n")};
  std::uint64_t id = 1;
  for (auto _ : state) {
    auto record = CreateConnectionRecord(++id, L"S-1-22-1-1000", L"1.2.3.4", 80, L"/usr/bin/b", 1, false, nullptr);
    benchmark::DoNotOptimize(filter->InspectOutbound(*record, request));
    benchmark::DoNotOptimize(filter->InspectInbound(*record, response));
    benchmark::DoNotOptimize(record->RedirectStream());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockedGet);

// A new connection of a program: the login gate, the "AR:" report and the
// "AB:" question.
void BM_ConnectOutbound(benchmark::State& state) {
  auto filter = MakeFilter(L"N allowx#");
  std::uint64_t id = 1;
  for (auto _ : state) {
    auto record = CreateConnectionRecord(++id, L"S-1-22-1-1000", L"1.2.3.4", 80, L"/usr/bin/b", 1, false, nullptr);
    benchmark::DoNotOptimize(filter->ConnectOutbound(*record));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectOutbound);

// Several engine threads deciding for one user at once.
void BM_AllowedGetThreads(benchmark::State& state) {
  static std::unique_ptr<CFilter> shared;
  if (state.thread_index() == 0) shared = MakeFilter(L"N allowx#");
  const CStreamBuffer request{std::string(kRequest)};
  std::uint64_t id = static_cast<std::uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    auto record = CreateConnectionRecord(++id, L"S-1-22-1-1000", L"1.2.3.4", 80, L"/usr/bin/b", 1, false, nullptr);
    benchmark::DoNotOptimize(shared->InspectOutbound(*record, request));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllowedGetThreads)->Threads(4)->UseRealTime();

}  // namespace
