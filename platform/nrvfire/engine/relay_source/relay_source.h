// The transparent relay as a connection source of the engine: the filtered
// users' outbound TCP connections, caught by the redirect rules, reach the
// engine's flows as they arrive, and the engine's decisions and deliveries
// go back to the relay's sockets.
//
// A connection's loop is its flow's thread, and the engine learns it with
// each connection (FlowInfo::reactor). Every connect decision starts on the
// loop (IFlowEvents::OpenFlow); when it waits for an answer, the answer
// comes back to the loop as an event (IFlowPort::AnswerConnect). Only a
// decision that may wait (the plug-in's connect callbacks may ask a person)
// runs on a task pool (platform/thread/task_pool.h, IFlowPort::RunWaiting),
// one hop per such connection; the pool keeps each user's opens apart (the
// key is the socket owner's uid), so that one user whose client never
// answers cannot delay another's. When the pool cannot run an open at all
// (no thread to be had), the connection is reset.
// Everything after the open runs on the loop, straight into the engine:
// each chunk (copied once, from the relay's read buffer into the buffer the
// engine takes over and delivers), each end of stream, the flow's timer,
// what the engine posts to the flow, and the close. A chunk reaches its
// flow through the pointer the source leaves on the relay's connection
// (ConnectionInfo::handler_context), and the engine's flow through the
// record the source holds (IFlowEvents::Hold): no locked look-up by id on
// its way. A chunk the engine holds for a pending decision holds its relay
// direction too (the relay reads no more of it) until the engine releases
// it; the engine's deadline runs on the relay connection's timer.
//
// Lives as long as the engine it feeds; Start and Stop may follow each other
// any number of times. Needs root for the redirect table.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/netfilter/outbound_interceptor.h"
#include "platform/netfilter/relay_handler.h"
#include "platform/nrvfire/engine/engine_options.h"
#include "platform/nrvfire/engine/flow_source.h"
#include "platform/thread/task_pool.h"

namespace platform::nrvfire {

struct RelaySourceOptions {
  // Empty: every ordinary user of `loginDefs`.
  std::vector<std::uint32_t> filteredUids;
  std::uint16_t relayPort = 0;
  std::filesystem::path loginDefs = "/etc/login.defs";
  std::string tableName = "kinshield";
  // The engine's bound on a pending decision. The relay gives up on an
  // unanswered connection or chunk only well after it, so that the engine,
  // which knows why it waits, is the one that resets.
  std::chrono::milliseconds decisionWait = kDefaultDecisionWait;
  // The threads of the engine calls: how many in all, how many calls of one
  // user at once (more wait in that user's order), how long an idle thread
  // stays.
  TaskPoolOptions calls;
  // The relay's loop threads (0: its default, one per processor).
  unsigned relayThreads = 0;
  // Where the source reports its start and its failures, besides syslog.
  std::function<void(std::string_view)> log;
};

// The relay options of an engine's interception settings.
RelaySourceOptions RelaySourceOptionsFrom(const EngineOptions& options);

class RelayConnectionSource final : public IConnectionSource, public netfilter::RelayHandler {
 public:
  explicit RelayConnectionSource(RelaySourceOptions options);
  // Stops.
  ~RelayConnectionSource() override;
  RelayConnectionSource(const RelayConnectionSource&) = delete;
  RelayConnectionSource& operator=(const RelayConnectionSource&) = delete;

  // Starts the relay and installs the redirect table; false (reported to the
  // log and syslog) when either fails, with nothing left running.
  bool Start(IFlowEvents* events) override;
  // Resets every relayed connection, removes the table, closes each flow in
  // the engine and returns once no engine call runs any more. A connect
  // decision under way is waited for (the engine bounds it).
  void Stop() override;

  // The relay's port while running, else 0.
  std::uint16_t port();
  // Connections the source still holds.
  std::size_t FlowCount() const;

  // The relay's callbacks.
  netfilter::RelayConnectVerdict OnConnect(const netfilter::ConnectionInfo& info) override;
  netfilter::ChunkVerdict OnData(const netfilter::ConnectionInfo& info, netfilter::Direction direction,
                                 std::string_view chunk) override;
  void OnEndOfStream(const netfilter::ConnectionInfo& info, netfilter::Direction direction) override;
  void OnTimer(const netfilter::ConnectionInfo& info) override;
  void OnClosed(const netfilter::ConnectionInfo& info, netfilter::CloseReason reason) override;

 private:
  class RelayFlow;
  // The flows by relay id, split so that the loops' lookups do not queue
  // on one lock.
  // A cache line each: neighbouring shards serve different relay loops,
  // which would otherwise take each other's line at every lookup.
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<RelayFlow>> flows;
  };
  static constexpr std::size_t kShards = 16;

  Shard& ShardOf(std::uint64_t relayId) const { return m_shards[relayId % kShards]; }
  std::shared_ptr<RelayFlow> Find(std::uint64_t relayId) const;
  void Remove(std::uint64_t relayId);
  // The flow's port's RunWaiting: `task` to the pool, under the socket
  // owner's key; false (the flow done) when no thread can be had.
  bool RunWaiting(RelayFlow& flow, std::function<void()> task);
  // A pool task: the engine's decision that may wait, then its answer to
  // the relay, or the flow's close when the relay let go meanwhile.
  void RunDecision(const std::shared_ptr<RelayFlow>& flow, const std::function<void()>& task);
  // Waits until the source holds no connection.
  void WaitForFlowsGone();
  void Report(std::string_view text) const;

  const RelaySourceOptions m_options;
  std::mutex m_lifecycleMutex;  // Start and Stop, for their whole run
  netfilter::OutboundInterceptor m_interceptor;
  mutable std::array<Shard, kShards> m_shards;

  mutable std::mutex m_mutex;  // the fields below
  std::condition_variable m_flowsGone;
  // Set before the relay starts and cleared after it stopped, so the loops
  // read it without the lock.
  IFlowEvents* m_events = nullptr;
  std::unique_ptr<TaskPool> m_pool;
  bool m_accepting = false;
  std::size_t m_flowCount = 0;
};

}  // namespace platform::nrvfire
