// What a relay's reset of a redirected connection costs with its tracked
// entry forgotten (the reset sent by a disconnect, the socket closed, the
// entry deleted by ctnetlink), against the plain reset of before (a close
// with SO_LINGER {1, 0}), measured in one run on the same kind of
// connections: a filtered uid's connections, redirected by the relay's
// rules to a listener on loopback, reset at once after their accept.
//
// BM_ResetRedirected: counters plain_us and forget_us (per reset) and
// ratio (forget_us / plain_us). Needs root: it enters a network namespace
// of its own and installs the redirect rules there; skipped otherwise.
#include <benchmark/benchmark.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/netfilter/conntrack.h"
#include "platform/netfilter/redirect_table.h"
#include "platform/netfilter/relay_connection.h"
#include "platform/netfilter/testing/netns_testing.h"

namespace {

using platform::UniqueFd;
using namespace platform::netfilter;

constexpr int kBatch = 64;

struct Setup {
  std::string why_not;
  uid_t uid = 0;
  UniqueFd listener;
  Endpoint relay;
  RedirectTable table;
};

Setup& TheSetup() {
  static Setup* setup = [] {
    auto* s = new Setup;
    s->why_not = testing::EnterPrivateNetwork();
    if (!s->why_not.empty()) return s;
    s->uid = testing::UnusedOrdinaryUid();
    s->listener = testing::ListenOn(Endpoint::Loopback4(0));
    listen(s->listener.Get(), 4096);
    s->relay = *LocalEndpointOf(s->listener.Get());
    RedirectRules rules;
    rules.table_name = "ks_reset_bench";
    rules.relay_port = s->relay.port;
    rules.ordinary_users = ReadLoginDefsUidRange();
    rules.uids = {s->uid};
    if (!s->table.Install(rules, &s->why_not)) s->why_not = "cannot install the redirect rules: " + s->why_not;
    return s;
  }();
  return *setup;
}

// kBatch connections of the filtered uid to a server address that the rules
// send to the listener: the programs' ends and the accepted ends with their
// peers.
struct Batch {
  std::vector<UniqueFd> programs;
  std::vector<UniqueFd> accepted;
  std::vector<Endpoint> peers;
};

Batch Connect(Setup& s) {
  Batch batch;
  const Endpoint server = testing::Origin4(80);
  sockaddr_storage to{};
  const socklen_t length = server.ToSockaddr(&to);
  for (int i = 0; i < kBatch; ++i) {
    setfsuid(s.uid);
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    setfsuid(0);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), length) != 0) continue;
    batch.programs.push_back(std::move(fd));
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    UniqueFd accepted(accept4(s.listener.Get(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
    const linger hard{1, 0};
    setsockopt(accepted.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    batch.peers.push_back(*Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), peer_length));
    batch.accepted.push_back(std::move(accepted));
  }
  return batch;
}

// Seconds to reset the batch's accepted ends, forgetting their entries or not.
double ResetAll(Setup& s, Batch& batch, bool forget) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < batch.accepted.size(); ++i) {
    if (forget) ResetNow(batch.accepted[i].Get());
    batch.accepted[i].Reset();
    if (forget) ForgetTrackedConnection(ConntrackTuple{s.relay, batch.peers[i]}, TupleSide::kReply);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ResetRedirected(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.why_not.empty()) {
    state.SkipWithError(s.why_not.c_str());
    return;
  }
  double plain = 0;
  double forget = 0;
  std::size_t resets = 0;
  for (auto _ : state) {
    Batch a = Connect(s);
    Batch b = Connect(s);
    if (a.accepted.size() != static_cast<std::size_t>(kBatch) || b.accepted.size() != a.accepted.size()) {
      state.SkipWithError("connections did not come through the redirect");
      return;
    }
    plain += ResetAll(s, a, false);
    const double f = ResetAll(s, b, true);
    forget += f;
    resets += a.accepted.size();
    state.SetIterationTime(f);
  }
  if (resets == 0) return;
  state.counters["plain_us"] = plain / static_cast<double>(resets) * 1e6;
  state.counters["forget_us"] = forget / static_cast<double>(resets) * 1e6;
  state.counters["ratio"] = forget / plain;
}
BENCHMARK(BM_ResetRedirected)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
