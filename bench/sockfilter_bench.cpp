// The socket filter's cost to a filtered program: curl as a member, with
// the filter preloaded and the client answering at once, against the same
// curl without it, in one run. Two loads: a keep-alive loop of 1 KB GETs on
// one connection, and one 200 MB download. The counters give each side's
// time (the median of three runs) and the ratio of throughputs, filtered
// over direct (1.0: no cost).
//
// Needs root: a network namespace of its own (the origin on 192.0.2.1, so
// the connection is one the filter asks about) and a member's uid
// ("nobody").
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "client/requests/request_port_table.h"
#include "client/requests/request_server.h"
#include "client/requests/testing/neutral_handlers.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"
#include "tests/e2e/user_process.h"
#include "tests/httpserver/http_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bench::ScratchRoot g_root;

// A client that lets everything through at once and counts the questions.
class AllowAll final : public client::requests::testing::NeutralHandlers {
 public:
  std::atomic<int> questions{0};
  bool CheckProgram(const std::wstring&, const std::wstring&) override {
    ++questions;
    return false;
  }
};

struct Machine {
  std::string whyNot;
  std::uint32_t uid = 65534;
  fs::path library;
  AllowAll client;
  std::unique_ptr<client::requests::CRequestServer> server;
  std::unique_ptr<testkit::HttpServer> origin;

  Machine() {
    whyNot = platform::netfilter::testing::EnterPrivateNetwork();
    if (!whyNot.empty()) return;
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      whyNot = "needs the account nobody";
      return;
    }
    uid = nobody->pw_uid;
    const fs::path root = g_root.path;
    chmod(root.c_str(), 0755);
    fs::create_directories(root / "lib");
    chmod((root / "lib").c_str(), 0755);
    library = root / "lib" / "libbkw_test.so";
    fs::copy_file(KS_SOCKFILTER_TEST_LIBRARY, library, fs::copy_options::overwrite_existing);
    chmod(library.c_str(), 0755);

    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackwater\\GUID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    const unsigned char guid[16] = {1};
    RegSetValueExW(key, L"1", 0, REG_BINARY, guid, sizeof guid);
    RegCloseKey(key);

    origin = std::make_unique<testkit::HttpServer>(std::map<std::string, std::string>{
        {"/1k", std::string(1024, 'k')}, {"/200m", std::string(200u << 20, 'm')}});
    if (!origin->Start(0, &whyNot, platform::netfilter::testing::kOriginIpv4)) return;

    server = std::make_unique<client::requests::CRequestServer>(client, uid);
    if (!server->Start(0) || server->WaitListening() == 0) {
      whyNot = "the client's request server did not start";
      return;
    }
    const fs::path ports = client::requests::RequestPortFolder();
    fs::create_directories(ports);
    for (fs::path p = ports; p != root && p.has_parent_path(); p = p.parent_path()) chmod(p.c_str(), 0755);
    chmod(ports.c_str(), 01777);
    const fs::path entry = ports / "nobody";
    std::ofstream(entry) << server->Port();
    chmod(entry.c_str(), 0644);
    if (chown(entry.c_str(), uid, uid) != 0) whyNot = "cannot give the port entry to nobody";
  }

  std::string Url(const char* path) const {
    return std::string("http://") + platform::netfilter::testing::kOriginIpv4 + ":" +
           std::to_string(origin->port()) + path;
  }

  // Seconds that curl with `arguments` took as the member, the median of
  // three; a negative number when it failed.
  double Time(const std::vector<std::string>& arguments, bool filtered) {
    std::vector<std::string> env = {"KINSHIELD_ROOT=" + g_root.path, "HOME=/", "PATH=/usr/bin:/bin"};
    if (filtered) env.push_back("LD_PRELOAD=" + library.string());
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "60"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<double> seconds;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      const e2e::RunResult result = e2e::RunAs(uid, argv, env, std::chrono::seconds(120));
      if (result.exitCode != 0) return -1;
      seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[1];
  }
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

void Measure(benchmark::State& state, const std::vector<std::string>& arguments) {
  Machine& m = TheMachine();
  if (!m.whyNot.empty()) {
    state.SkipWithError(m.whyNot.c_str());
    return;
  }
  double direct = 0, filtered = 0;
  for (auto _ : state) {
    direct = m.Time(arguments, false);
    const int before = m.client.questions.load();
    filtered = m.Time(arguments, true);
    if (direct < 0 || filtered < 0) {
      state.SkipWithError("curl failed");
      return;
    }
    if (m.client.questions.load() == before) {
      state.SkipWithError("the filter asked nothing: it was not loaded");
      return;
    }
  }
  state.counters["direct_s"] = direct;
  state.counters["filtered_s"] = filtered;
  state.counters["ratio"] = direct / filtered;
}

void BM_KeepAlive1KGets(benchmark::State& state) {
  std::vector<std::string> arguments;
  for (int i = 0; i < 2000; ++i) arguments.push_back(TheMachine().origin ? TheMachine().Url("/1k") : "");
  Measure(state, arguments);
}
BENCHMARK(BM_KeepAlive1KGets)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Download200MB(benchmark::State& state) {
  Measure(state, {TheMachine().origin ? TheMachine().Url("/200m") : ""});
}
BENCHMARK(BM_Download200MB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
