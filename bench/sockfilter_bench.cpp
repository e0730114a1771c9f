// The socket filter's cost to a filtered program: curl as a member, with
// the filter preloaded and the client answering at once, against the same
// curl without it, in one run. Two loads: a keep-alive loop of 1 KB GETs on
// one connection (each GET inspected and its URL asked about), and one
// 200 MB download. The counters give each side's time (the median of three
// runs) and the ratio of throughputs, filtered over direct (1.0: no cost).
//
// And in this process, without the client: the inspection of keep-alive GETs
// (HttpStream's plan and commit around each write, and the count of the
// answers read back) against the bare writes and reads on a socket pair, with
// the program's bytes the stream copied per request.
//
// Needs root: a network namespace of its own (the origin on 192.0.2.1, so
// the connection is one the filter asks about) and a member's uid
// ("nobody").
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/socket.h>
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
#include "platform/base/unique_fd.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"
#include "sockfilter/core/http_stream.h"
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

class PassAll final : public sockfilter::RequestDecider {
 public:
  sockfilter::RequestVerdict DecideRequest(const core::service::RequestHead&, const sockfilter::StreamPeer&,
                                           std::unique_ptr<sockfilter::StreamNotes>&) override {
    return {};
  }
};

// `requests` GETs written one a write and their answers read back, on a
// socket pair; through an HttpStream when `stream` is given. Seconds.
double KeepAliveGets(int requests, sockfilter::HttpStream* stream) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  const platform::UniqueFd ours(fds[0]), server(fds[1]);
  const int pair[2] = {ours.Get(), server.Get()};
  const std::string get = "GET /1k HTTP/1.1\r\nHost: 192.0.2.1:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'k');
  PassAll decider;
  std::string in(8192, '\0');
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const std::string_view segment(get);
    if (stream != nullptr) {
      sockfilter::HttpStream::SendPlan plan = stream->PlanSend({&segment, 1}, decider);
      const ssize_t sent = write(pair[0], get.data(), plan.pass);
      sockfilter::Shutdown shutdown;
      stream->CommitSend(plan, {&segment, 1}, static_cast<std::size_t>(std::max<ssize_t>(sent, 0)), decider, shutdown);
    } else if (write(pair[0], get.data(), get.size()) < 0) {
      break;
    }
    // The server's side: takes the request and answers it.
    if (read(pair[1], in.data(), in.size()) <= 0 || write(pair[1], answer.data(), answer.size()) < 0) break;
    std::size_t got = 0;
    while (got < answer.size()) {
      const ssize_t n = read(pair[0], in.data(), in.size());
      if (n <= 0) break;
      if (stream != nullptr) {
        sockfilter::Shutdown shutdown;
        stream->Received(std::string_view(in.data(), static_cast<std::size_t>(n)), shutdown);
      }
      got += static_cast<std::size_t>(n);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seconds;
}

void BM_InspectedKeepAliveGetsInProcess(benchmark::State& state) {
  constexpr int kRequests = 20000;
  double direct = 0, inspected = 0;
  std::uint64_t copied = 0;
  for (auto _ : state) {
    direct = KeepAliveGets(kRequests, nullptr);
    sockfilter::HttpStream stream(sockfilter::StreamPeer{false, "192.0.2.1:8080", 8080});
    inspected = KeepAliveGets(kRequests, &stream);
    copied = stream.CopiedBytes();
    if (stream.Owed() != 0) state.SkipWithError("the answers were not all counted");
  }
  state.counters["direct_s"] = direct;
  state.counters["inspected_s"] = inspected;
  state.counters["ratio"] = direct / inspected;
  state.counters["copied_bytes_per_request"] = static_cast<double>(copied) / kRequests;
}
BENCHMARK(BM_InspectedKeepAliveGetsInProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
