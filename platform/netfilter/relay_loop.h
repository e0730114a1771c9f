// One event loop of a TcpRelay: an epoll thread that owns a share of the
// relayed connections and runs their handler callbacks. The first loop also
// accepts and hands each new connection to a loop by its id.
//
// Every wait is bounded: epoll waits until the next deadline (a second at
// most), and other threads reach a loop only through its task queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/relay_connection.h"
#include "platform/netfilter/relay_handler.h"
#include "platform/netfilter/relay_options.h"
#include "platform/netfilter/socket_owner.h"

namespace platform::netfilter {

class RelayLoop;

// What the loops of one relay share.
struct RelayShared {
  std::vector<Endpoint> listen_endpoints;
  std::vector<RelayLoop*> loops;
  std::uint64_t next_id = 1;  // the accepting loop's only
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> active{0};
  std::atomic<std::uint64_t> resets{0};
};

class RelayLoop {
 public:
  using Clock = std::chrono::steady_clock;

  RelayLoop(RelayHandler& handler, const RelayOptions& options, RelayShared& shared);
  ~RelayLoop();
  RelayLoop(const RelayLoop&) = delete;
  RelayLoop& operator=(const RelayLoop&) = delete;

  bool Init(std::string* error);
  // Makes this the accepting loop for `fd` (a listening, non-blocking socket
  // that the loop then owns). Before Start only.
  bool AddListener(int fd, std::string* error);
  bool Start(std::string* error);
  // Closes every connection (OnClosed with kRelayStopped) and ends the
  // thread; returns when it has ended.
  void Stop();

  // Runs `task` on the loop's thread.
  void Post(std::function<void()> task);
  // Task bodies for the relay's public calls.
  void ResolveConnect(std::uint64_t id, const ConnectDecision& decision);
  void ResolveData(std::uint64_t id, Direction direction, const DataDecision& decision);
  void Reset(std::uint64_t id);
  void Send(std::uint64_t id, Direction direction, const std::string& bytes);
  void ShutdownWrite(std::uint64_t id, Direction direction);

  // For connections, on the loop's thread.
  RelayHandler& handler() { return handler_; }
  const RelayOptions& options() const { return options_; }
  RelayShared& shared() { return shared_; }
  SocketOwnerFinder& owner_finder() { return owner_finder_; }
  std::string& scratch() { return scratch_; }
  bool Watch(int fd, std::uint64_t id, RelayConnection::Side side);
  void ScheduleDeadline(std::uint64_t id, Clock::time_point when);
  void Log(std::string_view text) const;

 private:
  enum Kind : std::uint64_t { kClientToken = 0, kUpstreamToken = 1, kListenerToken = 2, kWakeToken = 3 };

  struct Timer {
    Clock::time_point when;
    std::uint64_t id;
    bool operator>(const Timer& other) const { return when > other.when; }
  };

  void Run();
  void AcceptAll(int listener);
  void Adopt(std::uint64_t id, int fd);
  void RunDueTimers();
  void DrainTasks();
  int WaitTimeoutMs() const;
  // Calls `body` on the connection `id` if it still exists, and drops it
  // when it is done afterwards.
  void WithConnection(std::uint64_t id, const std::function<void(RelayConnection&)>& body);

  RelayHandler& handler_;
  const RelayOptions& options_;
  RelayShared& shared_;
  SocketOwnerFinder owner_finder_;
  std::string scratch_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::vector<int> listeners_;
  Clock::time_point listeners_paused_until_{};
  bool listeners_paused_ = false;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  std::mutex tasks_mutex_;
  std::vector<std::function<void()>> tasks_;

  std::unordered_map<std::uint64_t, std::unique_ptr<RelayConnection>> connections_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
};

}  // namespace platform::netfilter
