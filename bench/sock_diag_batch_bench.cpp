// What asking the kernel for the uids of a relay loop's batch of new
// connections costs (the program sockets' uid and inode by sock_diag), per
// socket, for batches of 1 to 16 live loopback connections:
//   one_by_one: the direct way: a netlink question and its answer for each
//               socket (LookupSocketBySockDiag), two calls apiece;
//   batch:      LookupSocketsBySockDiag: one send of every question and
//               mostly one recvmmsg of every answer.
// Counters: ns_per_socket of each, and the ratio of batch to one_by_one at
// the same batch size (1 = as fast).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/socket_owner.h"

namespace {

using platform::UniqueFd;
using platform::netfilter::Endpoint;
using platform::netfilter::SockDiagQuestion;
using platform::netfilter::SocketOwner;

// A loopback listener and 16 connections to it, kept for the whole run.
struct Sockets {
  Sockets() {
    listener.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t length = Endpoint::Loopback4(0).ToSockaddr(&ss);
    if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&ss), length) != 0 || listen(listener.Get(), 64) != 0) return;
    const auto server = platform::netfilter::LocalEndpointOf(listener.Get());
    if (!server) return;
    for (int i = 0; i < 16; ++i) {
      UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      length = server->ToSockaddr(&ss);
      if (connect(client.Get(), reinterpret_cast<sockaddr*>(&ss), length) != 0) return;
      const auto local = platform::netfilter::LocalEndpointOf(client.Get());
      if (!local) return;
      questions.push_back(SockDiagQuestion{*local, *server});
      clients.push_back(std::move(client));
    }
  }
  UniqueFd listener;
  std::vector<UniqueFd> clients;
  std::vector<SockDiagQuestion> questions;
};

Sockets& Connected() {
  static Sockets sockets;
  return sockets;
}

std::map<std::int64_t, double> g_oneByOneNs;  // by batch size

void Report(benchmark::State& state, std::chrono::steady_clock::duration spent, bool isBase) {
  const double ns = std::chrono::duration<double, std::nano>(spent).count() /
                    static_cast<double>(state.iterations() * static_cast<std::uint64_t>(state.range(0)));
  state.counters["ns_per_socket"] = ns;
  if (isBase) {
    g_oneByOneNs[state.range(0)] = ns;
  } else if (const auto base = g_oneByOneNs.find(state.range(0)); base != g_oneByOneNs.end()) {
    state.counters["ratio"] = ns / base->second;
  }
}

bool Ready(benchmark::State& state) {
  if (Connected().questions.size() < static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("cannot connect on the loopback");
    return false;
  }
  return true;
}

void BM_OneByOne(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const auto& questions = Connected().questions;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      auto owner = platform::netfilter::LookupSocketBySockDiag(questions[i].local, questions[i].remote);
      if (!owner) {
        state.SkipWithError("a socket was not found");
        return;
      }
      benchmark::DoNotOptimize(owner);
    }
  }
  Report(state, std::chrono::steady_clock::now() - start, true);
}

void BM_Batch(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::span<const SockDiagQuestion> questions(Connected().questions.data(), count);
  std::vector<std::optional<SocketOwner>> answers(count);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    platform::netfilter::LookupSocketsBySockDiag(questions, answers);
    if (!answers[count - 1]) {
      state.SkipWithError("a socket was not found");
      return;
    }
    benchmark::DoNotOptimize(answers);
  }
  Report(state, std::chrono::steady_clock::now() - start, false);
}

// The direct path first: the batch's ratios are to it.
BENCHMARK(BM_OneByOne)->Arg(1)->Arg(2)->Arg(4)->Arg(16);
BENCHMARK(BM_Batch)->Arg(1)->Arg(2)->Arg(4)->Arg(16);

}  // namespace
