// One connection as the engine keeps it while a source carries it, and the
// table of open connections by id.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/nrvfire/engine/flow_source.h"
#include "platform/nrvfire/engine/process_directory.h"
#include "platform/nrvfire/engine/registrations.h"

namespace platform::nrvfire {

class EngineRequest;

enum class FlowState {
  kOpening,     // connect callbacks running
  kOpen,        // relayed; chunks inspected when the plug-in asked for them
  kRedirected,  // relayed elsewhere, no more callbacks
  kAbsorbed,    // held without a remote end; the program's data dropped
  kReset,       // reset by the engine
  kClosed,      // CloseFlow came
};

// Where a direction's state sits in a pair of them, as the relay counts
// (netfilter::IndexOf): outbound first.
constexpr std::size_t DirectionIndex(NrvFire::FW_DIRECTION direction) {
  return direction == NrvFire::FW_DIRECTION_OUTBOUND ? 0 : 1;
}

// Owned through shared pointers only (the runner makes each with
// make_shared): a finish posted for it names it by address and takes a
// share again when it runs (DecisionRunner::PostFinish).
struct Flow : std::enable_shared_from_this<Flow> {
  FlowId id = 0;
  // Drawn per flow so that an injection endpoint cannot be made up from an id.
  std::uint64_t cookie = 0;
  FlowInfo info;
  std::optional<ProcessFacts> process;
  std::wstring userSid;
  IFlowPort* port = nullptr;
  // The plug-in that decides this flow, when a rule called one; fixed once
  // the flow is open.
  std::shared_ptr<PluginSlot> plugin;
  std::uint32_t decisionSeconds = 0;
  std::atomic<bool> needData{false};
  std::atomic<bool> closing{false};
  // How many of its decisions the runner lists as pending (connects and
  // notifications), changed under the runner's lock of those lists: a close
  // that finds none has nothing there to drop or wake, and leaves that lock
  // alone.
  std::atomic<int> listedDecisions{0};
  // Requests that a plug-in left pending past the engine's wait: kept (and
  // refusing every call) until the flow closes, since the plug-in may still
  // hold them. Guarded by stateMutex.
  std::vector<std::shared_ptr<EngineRequest>> abandoned;

  // Guards the changes of `state` (read alone, it needs no lock: a reader
  // gets what it was at one moment, as under the lock) and the calls to
  // port->Reset.
  std::mutex stateMutex;
  std::atomic<FlowState> state{FlowState::kOpening};

  // What each direction keeps apart from the other, so that a decision
  // pending in one never holds up the other.
  struct Lane {
    // Held around port->Deliver and port->ShutdownWrite of the direction:
    // injections come from any thread.
    std::mutex deliverMutex;
    // The rest is the flow thread's only.
    // The chunk whose decision is pending, and its request.
    std::shared_ptr<EngineRequest> pending;
    // What came after it, in order: chunks, and the end of the stream. (A
    // vector: an empty one costs a flow nothing, and it is short when used.)
    struct Queued {
      bool end = false;
      std::string chunk;
    };
    std::vector<Queued> queued;
    // The source was answered kHeld and not yet released.
    bool held = false;
    // Bytes still to go on without the plug-in: a pass it gave that the
    // source did not take over.
    std::uint64_t passing = 0;
    // When the pending decision is given up.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  };
  Lane lanes[2];  // by DirectionIndex
  Lane& LaneOf(NrvFire::FW_DIRECTION direction) { return lanes[DirectionIndex(direction)]; }
  // The timer armed through the port (the earlier lane deadline); the flow
  // thread's only.
  std::chrono::steady_clock::time_point timer = std::chrono::steady_clock::time_point::max();
  // While a connect decision made on the flow's thread is pending: when
  // the engine gives up on it. Only the flow's thread uses it.
  std::chrono::steady_clock::time_point connectDeadline = std::chrono::steady_clock::time_point::max();

  FlowState CurrentState() const { return state.load(); }
};

// How many flow ids a thread draws at once from its runner's counter
// (DecisionRunner::Number): a loop numbers its flows from a block of its own.
constexpr FlowId kFlowIdBlock = 64;

// The open flows by id, in shards: every chunk looks its flow up, from
// every loop.
class ConnectionTable {
 public:
  void Add(std::shared_ptr<Flow> flow);
  std::shared_ptr<Flow> Find(FlowId id) const;
  std::shared_ptr<Flow> Remove(FlowId id);
  std::vector<std::shared_ptr<Flow>> TakeAll();
  std::size_t size() const;

 private:
  // A cache line each: neighbouring shards serve different relay loops,
  // which would otherwise take each other's line at every lookup.
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<FlowId, std::shared_ptr<Flow>> flows;
  };
  static constexpr std::size_t kShards = 16;
  // By the id's block, not the id: a loop's new flows, numbered from its
  // current block, share one shard, and the loops' blocks, drawn one after
  // another, sit in shards apart; by the id alone each loop would go
  // through every shard in turn, meeting every other loop there.
  Shard& ShardOf(FlowId id) const { return m_shards[(id / kFlowIdBlock) % kShards]; }
  mutable std::array<Shard, kShards> m_shards;
};

}  // namespace platform::nrvfire
