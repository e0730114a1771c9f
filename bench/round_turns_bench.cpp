// How long another user's request waits behind one user's burst on a relay
// loop. A burst of kBurst requests of one user is ready in the same round of
// the loop's one thread, each decided in about kDecideUs of the loop's time
// (a decision's cost on a loaded machine), and one request of another user
// is sent while the burst's first is decided. Counted for that request:
// the burst's requests decided before it (behind) and its wait from its
// send to its decision (wait_us), with the loop's round cut in slices as
// the relay runs (sliced_*) and served whole, its slice longer than any
// round (whole_*); whole_over_sliced: the whole round's wait over the
// sliced one's.
//
// Needs root: it enters a network namespace of its own and installs the
// redirect rules there; otherwise it is skipped with the reason.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netfilter/login_defs.h"
#include "platform/netfilter/outbound_interceptor.h"
#include "platform/netfilter/testing/netns_testing.h"

namespace {

using platform::UniqueFd;
using namespace platform::netfilter;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 200;
constexpr auto kDecide = std::chrono::microseconds(50);

uid_t OtherUidThan(uid_t uid) {
  const UidRange range = ReadLoginDefsUidRange();
  for (std::uint32_t other = uid - 1; other >= range.min; --other) {
    if (getpwuid(other) == nullptr) return other;
  }
  return range.min;
}

struct Wait {
  double behind = 0;
  double waitUs = 0;
};

// One relay with `slice`; `rounds` bursts, each with the other user's
// request. Empty `error` when it ran.
std::vector<Wait> Measure(std::chrono::microseconds slice, int rounds, std::string& error) {
  testing::EchoServer server;
  testing::RecordingHandler handler;
  const uid_t burstUid = testing::UnusedOrdinaryUid();
  const uid_t otherUid = OtherUidThan(burstUid);
  std::vector<UniqueFd> sockets;
  std::mutex mutex;
  std::condition_variable changed;
  bool measuring = false;
  int decided = 0;
  int behind = 0;
  bool otherDecided = false;
  Clock::time_point otherSent{};
  Clock::duration otherWait{};
  handler.AnswerData([&](Direction direction, std::string_view chunk) {
    if (direction != Direction::kOutbound) return ChunkVerdict::Pass();
    std::unique_lock lock(mutex);
    if (!measuring) return ChunkVerdict::Pass();
    if (chunk == "b") {
      otherWait = Clock::now() - otherSent;
      behind = decided - 1;  // the one it was sent during is not counted
      otherDecided = true;
    } else {
      const Clock::time_point until = Clock::now() + kDecide;
      while (Clock::now() < until) {
      }
      if (++decided == 1) {
        otherSent = Clock::now();
        send(sockets[kBurst].Get(), "b", 1, MSG_NOSIGNAL);
      }
    }
    changed.notify_all();
    return ChunkVerdict::Pass();
  });
  OutboundInterceptor interceptor(&handler);
  InterceptorConfig config;
  config.uids = {burstUid, otherUid};
  config.relay.threads = 1;
  config.relay.round_slice = slice;
  if (!interceptor.Start(config, &error)) return {};
  for (int i = 0; i <= kBurst; ++i) {
    sockets.push_back(testing::ConnectAs(i < kBurst ? burstUid : otherUid, server.endpoint()));
    char echoed = 0;
    if (!sockets.back().Valid() || send(sockets.back().Get(), "o", 1, MSG_NOSIGNAL) != 1 ||
        recv(sockets.back().Get(), &echoed, 1, 0) != 1) {
      error = "cannot connect";
      return {};
    }
  }
  const auto connects = handler.WaitForConnects(kBurst + 1);
  std::vector<Wait> waits;
  for (int round = 0; round < rounds; ++round) {
    {
      std::lock_guard lock(mutex);
      measuring = true;
      decided = 0;
      otherDecided = false;
    }
    // The loop is held while the burst's requests come, so that one round
    // finds them all.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    interceptor.relay().Call(connects.front().id, [&entered, released] {
      entered.set_value();
      released.wait_for(testing::kWait);
    });
    entered.get_future().wait_for(testing::kWait);
    for (int i = 0; i < kBurst; ++i) send(sockets[static_cast<std::size_t>(i)].Get(), "a", 1, MSG_NOSIGNAL);
    release.set_value();
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, testing::kWait, [&] { return otherDecided && decided == kBurst; })) {
      error = "a request was not decided";
      return {};
    }
    measuring = false;
    waits.push_back(Wait{static_cast<double>(behind),
                         std::chrono::duration<double, std::micro>(otherWait).count()});
    lock.unlock();
    // The echoes, so that the next round's reads find only its own.
    for (UniqueFd& socket : sockets) {
      char echoed[8];
      recv(socket.Get(), echoed, sizeof echoed, 0);
    }
  }
  return waits;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_OtherUsersWaitBehindABurst(benchmark::State& state) {
  const std::string& whyNot = testing::EnterPrivateNetwork();
  if (!whyNot.empty()) {
    state.SkipWithError(whyNot.c_str());
    return;
  }
  constexpr int kRounds = 9;
  std::vector<double> slicedBehind, slicedUs, wholeBehind, wholeUs;
  for (auto _ : state) {
    std::string error;
    const auto sliced = Measure(std::chrono::microseconds(1000), kRounds, error);
    const auto whole = error.empty() ? Measure(std::chrono::hours(1), kRounds, error) : std::vector<Wait>{};
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    for (const Wait& w : sliced) {
      slicedBehind.push_back(w.behind);
      slicedUs.push_back(w.waitUs);
    }
    for (const Wait& w : whole) {
      wholeBehind.push_back(w.behind);
      wholeUs.push_back(w.waitUs);
    }
  }
  state.counters["sliced_behind"] = Median(slicedBehind);
  state.counters["sliced_wait_us"] = Median(slicedUs);
  state.counters["whole_behind"] = Median(wholeBehind);
  state.counters["whole_wait_us"] = Median(wholeUs);
  const double sliced = Median(slicedUs);
  state.counters["whole_over_sliced"] = sliced > 0 ? Median(wholeUs) / sliced : 0;
}
BENCHMARK(BM_OtherUsersWaitBehindABurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
