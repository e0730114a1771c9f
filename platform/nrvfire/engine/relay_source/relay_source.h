// The transparent relay as a connection source of the engine: the filtered
// users' outbound TCP connections, caught by the redirect rules, reach the
// engine's flows as they arrive, and the engine's decisions and deliveries
// go back to the relay's sockets.
//
// The relay's callbacks must return at once, while the engine's calls block
// for as long as a plug-in decides; so every callback answers the relay
// "pending" and the engine call runs on a task pool (task_pool.h), which
// then hands the relay its answer. The pool keeps each user's calls apart
// (the key is the socket owner's uid), so that one user whose client never
// answers cannot delay another's. When the pool cannot run a call at all
// (no thread to be had), the connection is reset. The relay holds a
// direction while one of its chunks is pending and reports its end only
// after its last chunk is answered, which keeps each direction's calls in
// order; the flow is closed in the engine once the relay has let go of the
// connection and every engine call of it has returned.
//
// Lives as long as the engine it feeds; Start and Stop may follow each other
// any number of times. Needs root for the redirect table.
#pragma once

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
#include "platform/nrvfire/engine/relay_source/task_pool.h"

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
  // the engine and returns once no engine call runs any more. A pending
  // decision is waited for (the engine bounds it).
  void Stop() override;

  // The relay's port while running, else 0.
  std::uint16_t port();
  // Connections the source still holds.
  std::size_t FlowCount() const;

  // The relay's callbacks.
  netfilter::ConnectDecision OnConnect(const netfilter::ConnectionInfo& info) override;
  netfilter::DataDecision OnData(const netfilter::ConnectionInfo& info, netfilter::Direction direction,
                                 std::string_view chunk) override;
  void OnEndOfStream(const netfilter::ConnectionInfo& info, netfilter::Direction direction) override;
  void OnClosed(const netfilter::ConnectionInfo& info, netfilter::CloseReason reason) override;

 private:
  class RelayFlow;
  struct EngineCall;

  std::shared_ptr<RelayFlow> Find(std::uint64_t relayId) const;
  // Queues `call` as the flow's next engine call and posts its turn to the
  // pool; false when the pool cannot run it (the call is then dropped, and
  // the flow closed when nothing else of it is left).
  bool Schedule(const std::shared_ptr<RelayFlow>& flow, EngineCall call);
  // A pool task: the flow's oldest queued call.
  void RunNext(RelayFlow& flow);
  void OpenInEngine(RelayFlow& flow);
  void DataToEngine(RelayFlow& flow, netfilter::Direction direction, std::string chunk);
  void EndToEngine(RelayFlow& flow, netfilter::Direction direction);
  // One of the flow's calls has returned (or was dropped); the last one
  // after the relay's close closes the flow in the engine.
  void CallDone(RelayFlow& flow);
  // Waits until the source holds no connection.
  void WaitForFlowsGone();
  void Report(std::string_view text) const;

  const RelaySourceOptions m_options;
  std::mutex m_lifecycleMutex;  // Start and Stop, for their whole run
  netfilter::OutboundInterceptor m_interceptor;

  mutable std::mutex m_mutex;  // the fields below
  std::condition_variable m_flowsGone;
  IFlowEvents* m_events = nullptr;
  std::unique_ptr<TaskPool> m_pool;
  bool m_accepting = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<RelayFlow>> m_flows;
};

}  // namespace platform::nrvfire
