// The socket filter's cost to a filtered program, in one run: a member's
// programs without the filter, with it (its helper relays every connection
// and reads every request), and, when KS_BASELINE_SOCKFILTER_LIBRARY names
// one, with an earlier build of the library (today's, say) which read the
// requests inside the program's own calls. The client answers at once.
// Four loads:
//   - kept alive: curl fetching 2000 pages of 1 KB on one connection (each
//     GET decided and its URL asked about): the cost per kept-alive request;
//   - connects: python fetching 300 such pages, each on a connection of its
//     own (each connect asked about): the cost per connect;
//   - program starts: 30 runs of curl for one page each: the cost of a
//     program's first connect (the helper's start among it);
//   - one download of 200 MB.
// The counters give each side's time (the median of three runs), the
// filter's cost per item against the program alone, and the ratio of
// throughputs (1.0: no cost).
//
// And in this process, without the client: the inspection of keep-alive GETs
// (HttpStream's plan and commit around each write, and the count of the
// answers read back) against the bare writes and reads on a socket pair, with
// the program's bytes the stream copied per request.
//
// Needs root: a network namespace of its own (the origin on 192.0.2.1, so
// the connection is one the filter asks about) and a mount namespace with a
// member's account of its own.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "common/requestport/filter_link.h"
#include "common/requestport/request_port_table.h"
#include "client/requests/request_server.h"
#include "client/requests/testing/neutral_handlers.h"
#include "platform/base/unique_fd.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/text/codec.h"
#include "sockfilter/core/http_stream.h"
#include "tests/e2e/user_process.h"
#include "tests/httpserver/http_server.h"
#include "tests/testkit/provider_mode.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bench::ScratchRoot g_root;

constexpr const char* kMemberName = "ksbenchmember";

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
  std::uint32_t uid = 0;
  fs::path library;
  fs::path baseline;  // empty: no earlier build to measure
  AllowAll client;
  std::unique_ptr<client::requests::CRequestServer> server;
  std::unique_ptr<testkit::HttpServer> origin;

  Machine() {
    whyNot = platform::netfilter::testing::EnterPrivateNetwork();
    if (!whyNot.empty()) return;
    uid = platform::netfilter::testing::UnusedOrdinaryUid();
    const fs::path root = g_root.path;
    chmod(root.c_str(), 0755);
    // The member's account in a private /etc of this program's own.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      whyNot = std::string("cannot make a mount namespace: ") + std::strerror(errno);
      return;
    }
    const fs::path etc = root / "etc";
    std::error_code error;
    fs::copy("/etc", etc, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    const std::string id = std::to_string(uid);
    std::ofstream(etc / "passwd", std::ios::app) << kMemberName << ":x:" << id << ":" << id << "::/nonexistent:/bin/false\n";
    std::ofstream(etc / "group", std::ios::app) << kMemberName << ":x:" << id << ":\n";
    fs::remove(etc / "ld.so.preload", error);
    if (mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
      whyNot = std::string("cannot mount a private /etc: ") + std::strerror(errno);
      return;
    }
    library = testkit::InstallSocketFilter(KS_SOCKFILTER_TEST_LIBRARY, KS_SOCKFILTER_TEST_HELPER, root / "lib");
    if (const char* earlier = std::getenv("KS_BASELINE_SOCKFILTER_LIBRARY")) {
      const fs::path folder = root / "baseline";
      fs::create_directories(folder);
      chmod(folder.c_str(), 0755);
      baseline = folder / fs::path(earlier).filename();
      fs::copy_file(earlier, baseline, fs::copy_options::overwrite_existing);
      chmod(baseline.c_str(), 0755);
    }
    if (!testkit::MakeDataFolder() || !testkit::SetProviderMode(true)) {
      whyNot = "cannot make the suite's data folder or set provider mode";
      return;
    }

    origin = std::make_unique<testkit::HttpServer>(std::map<std::string, std::string>{
        {"/1k", std::string(1024, 'k')}, {"/200m", std::string(200u << 20, 'm')}});
    if (!origin->Start(0, &whyNot, platform::netfilter::testing::kOriginIpv4)) return;

    // The client on the member's filter link, and on her request port (which
    // an earlier build's library asks).
    server = std::make_unique<client::requests::CRequestServer>(client, uid, common::requestport::FilterLinkPath(uid));
    if (!server->Start(0) || server->WaitListening() == 0 || !server->ServesFilterLink()) {
      whyNot = "the client's request server did not start";
      return;
    }
    const fs::path ports = common::requestport::RequestPortFolder();
    fs::create_directories(ports);
    for (fs::path p = ports; p != root && p.has_parent_path(); p = p.parent_path()) chmod(p.c_str(), 0755);
    chmod(ports.c_str(), 01777);
    const fs::path entry = ports / kMemberName;
    std::ofstream(entry) << server->Port();
    chmod(entry.c_str(), 0644);
    if (chown(entry.c_str(), uid, uid) != 0) whyNot = "cannot give the port entry to the member";
  }

  std::string Url(const char* path) const {
    return std::string("http://") + platform::netfilter::testing::kOriginIpv4 + ":" +
           std::to_string(origin->port()) + path;
  }

  // Seconds that `argv` took as the member with `preloaded` (none: empty),
  // the median of three; a negative number when it failed.
  double Time(const std::vector<std::string>& argv, const fs::path& preloaded) {
    std::vector<std::string> env = {"KINSHIELD_ROOT=" + g_root.path, "HOME=/", "PATH=/usr/bin:/bin"};
    if (!preloaded.empty()) env.push_back("LD_PRELOAD=" + preloaded.string());
    std::vector<double> seconds;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      const e2e::RunResult result = e2e::RunAs(uid, argv, env, std::chrono::seconds(300));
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

// One side of the run: its time, its cost per item against the program
// alone, and the ratio of throughputs. False when it failed, or asked
// nothing (the filter was not loaded).
bool MeasureSide(benchmark::State& state, const std::vector<std::string>& argv, int items, const fs::path& library,
                 double direct, const std::string& name) {
  Machine& m = TheMachine();
  const int before = m.client.questions.load();
  const double seconds = m.Time(argv, library);
  if (seconds < 0) {
    state.SkipWithError((name + ": the program failed").c_str());
    return false;
  }
  if (m.client.questions.load() == before) {
    state.SkipWithError((name + ": the filter asked nothing: it was not loaded").c_str());
    return false;
  }
  state.counters[name + "_s"] = seconds;
  state.counters[name + "_us_each"] = (seconds - direct) / items * 1e6;
  state.counters[name + "_ratio"] = direct / seconds;
  return true;
}

void Measure(benchmark::State& state, const std::vector<std::string>& argv, int items) {
  Machine& m = TheMachine();
  if (!m.whyNot.empty()) {
    state.SkipWithError(m.whyNot.c_str());
    return;
  }
  for (auto _ : state) {
    const double direct = m.Time(argv, fs::path());
    if (direct < 0) {
      state.SkipWithError("the program failed");
      return;
    }
    state.counters["direct_s"] = direct;
    if (!MeasureSide(state, argv, items, m.library, direct, "filtered")) return;
    if (!m.baseline.empty() && !MeasureSide(state, argv, items, m.baseline, direct, "earlier")) return;
  }
}

std::vector<std::string> Curl(std::vector<std::string> urls) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "120"};
  argv.insert(argv.end(), urls.begin(), urls.end());
  return argv;
}

void BM_KeepAlive1KGets(benchmark::State& state) {
  constexpr int kGets = 2000;
  Machine& m = TheMachine();
  Measure(state, Curl(std::vector<std::string>(kGets, m.origin ? m.Url("/1k") : "")), kGets);
}
BENCHMARK(BM_KeepAlive1KGets)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Connects1KGets(benchmark::State& state) {
  constexpr int kConnects = 300;
  const std::string port = TheMachine().origin ? std::to_string(TheMachine().origin->port()) : "0";
  const std::string program =
      "import socket\n"
      "for i in range(" + std::to_string(kConnects) + "):\n"
      "  s = socket.create_connection(('" + std::string(platform::netfilter::testing::kOriginIpv4) + "', " + port +
      "))\n"
      "  s.sendall(b'GET /1k HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
      "  got = b''\n"
      "  while len(got) < 1024 or b'\\r\\n\\r\\n' not in got or len(got.split(b'\\r\\n\\r\\n', 1)[1]) < 1024:\n"
      "    got += s.recv(65536)\n"
      "  s.close()\n";
  Measure(state, {"/usr/bin/python3", "-c", program}, kConnects);
}
BENCHMARK(BM_Connects1KGets)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ProgramStarts(benchmark::State& state) {
  constexpr int kStarts = 30;
  const std::string url = TheMachine().origin ? TheMachine().Url("/1k") : "";
  Measure(state,
          {"/bin/sh", "-c",
           "i=0; while [ $i -lt " + std::to_string(kStarts) + " ]; do /usr/bin/curl -s -o /dev/null " + url +
               " || exit 1; i=$((i+1)); done"},
          kStarts);
}
BENCHMARK(BM_ProgramStarts)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Download200MB(benchmark::State& state) {
  Measure(state, Curl({TheMachine().origin ? TheMachine().Url("/200m") : ""}), 1);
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
