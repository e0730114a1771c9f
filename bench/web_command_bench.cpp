// What one web-service command costs on the client's road (settings read,
// form built, system proxy asked, HTTPS post, reply checked), measured
// against a bare HTTPS post of the same bytes to the same stand-in of the
// service. Each run times both and reports "ratio" = ours / direct.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "bench/bench_root.h"
#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/server/service_overrides.h"
#include "client/server/transfer_settings.h"
#include "client/server/web_api_comms.h"
#include "platform/http/http_transfer.h"
#include "tests/standin/standin_service.h"
#include "tests/standin/standin_store.h"
#include "tests/standin/test_ca.h"

namespace {

bench::ScratchRoot g_root;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void Set(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  client::server::direct::SetString(HKEY_LOCAL_MACHINE, key, name, value);
}

// The stand-in on loopback and the settings that lead the client to it.
struct Service {
  tests::standin::TestCertificates certs;
  tests::standin::StandInStore store;
  std::unique_ptr<tests::standin::StandInService> server;
  std::string connectTo;

  Service() {
    const fs::path folder = fs::path(g_root.path) / "standin";
    fs::create_directories(folder);
    if (!tests::standin::MakeTestCertificates(folder, {"services.kinshield.net"}, {}, certs) ||
        !store.Open(folder / "db.sqlite")) {
      std::abort();
    }
    tests::standin::StandInOptions options;
    options.certFile = certs.certFile;
    options.keyFile = certs.keyFile;
    options.serviceWord = "TwelveLetter";
    server = std::make_unique<tests::standin::StandInService>(store, options);
    std::string error;
    if (!server->Start(&error)) std::abort();
    connectTo = "services.kinshield.net:443:127.0.0.1:" + std::to_string(server->port());
    Set(client::server::kSettingsKey, L"AppURL", L"services.kinshield.net");
    Set(client::server::kSettingsKey, L"ServiceWord", L"TwelveLetter");
    Set(client::server::kSettingsKey, client::server::kServiceCaFileValue, certs.caFile.wstring());
    client::server::ServiceOverrides overrides;
    overrides.connectTo = connectTo;
    client::server::SetServiceOverrides(overrides);
  }
};

void BM_CommsTest(benchmark::State& state) {
  static Service service;
  platform::http::HttpRequest direct;
  direct.method = platform::http::HttpMethod::Post;
  direct.url = "https://services.kinshield.net:443/2_0/commando.php?command=commtest";
  direct.headers = "Content-Type: application/x-www-form-urlencoded\r\n";
  direct.body = "sid=4711";
  direct.userAgent = "RUV 1.0";
  direct.extraCaFile = service.certs.caFile.string();
  direct.connectTo = {service.connectTo};

  double oursTotal = 0;
  double directTotal = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::wstring reply;
    if (client::server::CWebAPIComms().CommsTest(reply) != client::server::WAPI_Success) {
      state.SkipWithError("the command failed");
      break;
    }
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    benchmark::DoNotOptimize(platform::http::PerformHttp(direct, nullptr));
    directTotal += std::chrono::duration<double>(Clock::now() - start).count();
    oursTotal += ours;
    state.SetIterationTime(ours);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000 * oursTotal / n;
  state.counters["direct_ms"] = 1000 * directTotal / n;
  state.counters["ratio"] = directTotal > 0 ? oursTotal / directTotal : 0;
}
BENCHMARK(BM_CommsTest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
