// The engine's heart: every connection a source reports is matched against
// the stored policies, put to the deciding plug-in or point product, and the
// answer is carried out on the connection through the source's port. It is
// also what the sink's completions and injections and the point products'
// answers reach.
//
// What the plug-in sees of a connection, in order:
//   RedirectOutboundConnect (outbound only); when it redirects, nothing more
//     but ConnectionClosed
//   ConnectInbound or ConnectOutbound
//   InspectInbound/InspectOutbound for each chunk, when the connect callback
//     asked with NeedTcpStreamData and let the connection through, on the
//     flow's thread (the source's loop); chunks of one direction one after
//     another, a chunk only once the one before it is decided
//   ConnectionClosed, after every other callback of the connection returned
//
// The connect callbacks run on the flow's thread when the plug-in says they
// need not wait (IStreamInspectPlugin::DecidesConnectWithoutWaiting), else
// on the thread the source runs a waiting decision on (IFlowPort::RunWaiting),
// where they may wait. The data callbacks must not: a decision that waits is left pending, its
// chunk held with the chunks after it queued behind, and one deadline per
// connection armed on the flow's timer; the completion, from any thread,
// is carried out on the flow's thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/nrvfire/engine/flow.h"
#include "platform/nrvfire/engine/flow_source.h"
#include "platform/nrvfire/engine/journal.h"
#include "platform/nrvfire/engine/notification.h"
#include "platform/nrvfire/engine/policy_store.h"
#include "platform/nrvfire/engine/process_directory.h"
#include "platform/nrvfire/engine/registrations.h"
#include "platform/nrvfire/engine/request_objects.h"
#include "platform/nrvfire/fw_request.h"

namespace platform::nrvfire {

class DecisionRunner final : public IFlowEvents {
 public:
  DecisionRunner(Journal& journal, PolicyStore& policies, Registrations& registrations,
                 std::shared_ptr<IProcessDirectory> processes, std::chrono::milliseconds decisionWait,
                 bool failClosed = false);
  ~DecisionRunner();
  DecisionRunner(const DecisionRunner&) = delete;
  DecisionRunner& operator=(const DecisionRunner&) = delete;

  FlowId OpenFlow(FlowInfo info, IFlowPort* port, FlowVerdict* verdict) override;
  ChunkFate OnData(FlowId flow, NrvFire::FW_DIRECTION direction, std::string chunk) override;
  FlowRef Hold(FlowId flow) override;
  ChunkFate OnData(const FlowRef& held, FlowId flow, NrvFire::FW_DIRECTION direction, std::string chunk) override;
  void OnEndOfStream(FlowId flow, NrvFire::FW_DIRECTION direction) override;
  void OnTimer(FlowId flow) override;
  void CloseFlow(FlowId flow) override;

  // The sink's calls on behalf of the plug-in in `slot`.
  NrvFire::FWSTATUS Complete(const PluginSlot* slot, NrvFire::IRequest* request, NrvFire::FW_DIRECTION direction);
  NrvFire::FWSTATUS Inject(const PluginSlot* slot, const NrvFire::FW_INJECTION_ENDPOINT& endpoint,
                           NrvFire::FW_DIRECTION direction, const std::uint8_t* data, std::uint64_t length);
  // Ends the stream towards the program of the plug-in's connection, after
  // everything delivered before (the plug-in's own answer is complete).
  NrvFire::FWSTATUS EndInbound(const PluginSlot* slot, const NrvFire::FW_INJECTION_ENDPOINT& endpoint);
  // A point product's answer to its notification.
  NrvFire::FWSTATUS Answer(const GUID& owner, std::uint64_t notificationId, NrvFire::FW_ACTION action);
  // Ends the waits that a closed plug-in or handler gate ends: the waits
  // for notifications, and the chunks pending with a plug-in, whose flows
  // finish them on their own threads.
  void WakeWaiters();

  std::size_t OpenFlowCount() const { return m_table.size(); }
  IProcessDirectory& processes() { return *m_processes; }

 private:
  struct PendingRequest {
    // The request itself, alive while listed: its flow's lane (or the
    // callback that lists it) holds it until it is taken off the list.
    EngineRequest* request = nullptr;
    const PluginSlot* slot = nullptr;
    NrvFire::FW_DIRECTION direction = NrvFire::FW_DIRECTION_OUTBOUND;
    bool inCall = true;  // its callback has not returned yet
    // Completed before its callback returned (after, the completion takes
    // it off the list and marks the request instead).
    bool completed = false;
    bool woken = false;  // a finish is posted to the flow's thread
  };
  struct PendingNotification {
    GUID owner;
    NotificationObject* object;
    bool answered = false;
    NrvFire::FW_ACTION action = NrvFire::FW_ACTION_INVALID;
  };

  // A connect decision whose plug-in has not completed it yet.
  struct PendingConnect {
    std::shared_ptr<Flow> flow;
    std::shared_ptr<EngineRequest> request;
    std::shared_ptr<PluginSlot> slot;
    bool waited = false;  // a thread that may wait waits for it (OpenWaiting)
    bool inCall = true;   // its callback has not returned yet
    bool completed = false;
  };

  using PendingConnects = std::unordered_map<const NrvFire::IRequest*, PendingConnect>;
  // The connects of one shard, and the condition a thread that waits for
  // one of them waits on.
  struct ConnectShard {
    std::mutex mutex;
    std::condition_variable changed;
    PendingConnects connects;
  };
  // With the shard's lock held: the connect goes on or off its list,
  // counted on its flow.
  static void ListConnectLocked(ConnectShard& shard, const std::shared_ptr<EngineRequest>& request,
                                PendingConnect entry);
  static PendingConnects::iterator UnlistConnectLocked(ConnectShard& shard, PendingConnects::iterator it);

  // On the flow's close, when it has decisions listed: drops its connects
  // and ends the waits for them.
  void DropListedDecisions(const std::shared_ptr<Flow>& flow);
  // Gives the flow its id and cookie.
  void Number(Flow& flow);
  // The flow's process and user, from the source's info copied into it.
  void TakeOwner(Flow& flow);
  // Matches the flow's policy and decides it into `result`: on the flow's
  // thread with `onLoop` (false, with nothing registered or written, when
  // the decision may wait), else where waiting is allowed. `owned`: the
  // flow's process and user were read already (TakeOwner).
  bool Open(const std::shared_ptr<Flow>& flow, bool onLoop, bool* owned, FlowVerdict* result);
  // The task OpenFlow hands to the source's RunWaiting: the open that may
  // wait, and its answer to the port.
  void OpenWaiting(const std::shared_ptr<Flow>& flow, bool owned);
  // The loop's own verdict to the caller of OpenFlow (kPending: it comes
  // later, through the port).
  void FinishOpen(Flow& flow, const FlowVerdict& result, FlowVerdict* verdictOut);
  // Whether the flow's connect decision needs no wait (see
  // IStreamInspectPlugin::DecidesConnectWithoutWaiting); `slot` is the
  // plug-in the verdict calls, null when it calls none or none is
  // registered.
  bool DecidesWithoutWaiting(const std::shared_ptr<Flow>& flow, const PolicyVerdict& verdict,
                             const std::shared_ptr<PluginSlot>& slot);
  // Sets the flow's state by the verdict and writes its journal line.
  void Conclude(Flow& flow, FlowVerdict result, FlowVerdict* verdictOut);
  // `slot` as for DecidesWithoutWaiting: looked up once for both.
  FlowVerdict DecideConnect(const std::shared_ptr<Flow>& flow, const PolicyVerdict& verdict,
                            const std::shared_ptr<PluginSlot>& slot, bool onLoop);
  // The plug-in's redirect callback of an outbound flow: the verdict when
  // it decides (sent elsewhere, blocked, a plug-in going), else nothing.
  std::optional<FlowVerdict> AskRedirect(const std::shared_ptr<Flow>& flow, const std::shared_ptr<PluginSlot>& slot,
                                         bool onLoop);
  // The plug-in's connect callbacks; what they decide (kPending on the loop
  // when the connect callback completes later).
  FlowVerdict AskPlugin(const std::shared_ptr<Flow>& flow, const std::shared_ptr<PluginSlot>& slot, bool onLoop);
  // What the connect request's outcome makes of the connection.
  FlowVerdict ConnectVerdict(const std::shared_ptr<Flow>& flow, const PluginSlot& slot, EngineRequest& request);
  // True when `request` is a connect request this runner knows (`status`
  // then says how its completion went).
  bool CompleteConnect(const PluginSlot* slot, NrvFire::IRequest* request, NrvFire::FW_DIRECTION direction,
                       NrvFire::FWSTATUS* status);
  // On the flow's thread, at the connect's deadline: the pending connect is
  // given up and the connection reset.
  void GiveUpConnect(const std::shared_ptr<Flow>& flow);
  // On the flow's thread: the verdict of a completed connect, to the port.
  void PostConnectFinish(const std::shared_ptr<Flow>& flow, const std::shared_ptr<PluginSlot>& slot,
                         const std::shared_ptr<EngineRequest>& request);
  FlowVerdict AskPointProduct(const std::shared_ptr<Flow>& flow, const PolicyVerdict& verdict);
  // A connection that nobody can decide: reset when the engine fails
  // closed, else passed.
  FlowVerdict Undecided(const Flow& flow, const char* why);
  // OnData of the flow found (null: none, or closed).
  ChunkFate OnFlowData(const std::shared_ptr<Flow>& flow, NrvFire::FW_DIRECTION direction, std::string chunk);
  // Decides one chunk (the lane holds nothing): at once, or left pending in
  // the lane (kHeld). `messageEnd` (when given): the plug-in marked the
  // chunk as ending a message.
  ChunkFate Decide(const std::shared_ptr<Flow>& flow, NrvFire::FW_DIRECTION direction, std::string chunk,
                   bool* messageEnd = nullptr);
  // Puts one chunk to the flow's plug-in. True with `action` when decided
  // by the callback's return; false when left pending (the lane keeps it).
  // `chunk` comes back with the action, and stays in the pending request
  // otherwise.
  // `passNext`: the bytes after the chunk that the plug-in let go on
  // unasked.
  // `messageEnd`: the callback marked the chunk as ending a message.
  bool InspectChunk(const std::shared_ptr<Flow>& flow, NrvFire::FW_DIRECTION direction, std::string& chunk,
                    NrvFire::FW_ACTION* action, std::uint64_t* passNext, bool* messageEnd);
  // The action of a data request whose decision is over: `undecided` when
  // its plug-in left it pending and never completed it (it is then kept
  // until the flow closes).
  // `outcome`: what the request's Finish returned.
  NrvFire::FW_ACTION ActionOf(const std::shared_ptr<Flow>& flow, NrvFire::FW_DIRECTION direction,
                              const std::shared_ptr<EngineRequest>& request, const EngineRequest::Outcome& outcome,
                              bool called, bool undecided, std::uint64_t* passNext);
  // After an allowed chunk: the next `count` bytes go on unasked, moved by
  // the source when it takes them over and nothing queued is in the way.
  void StartPass(Flow& flow, NrvFire::FW_DIRECTION direction, std::uint64_t count);
  // Hands the lane's remaining pass to the source, once nothing is queued.
  void HandOverPass(Flow& flow, NrvFire::FW_DIRECTION direction);
  void Apply(const std::shared_ptr<Flow>& flow, NrvFire::FW_DIRECTION direction, NrvFire::FW_ACTION action,
             std::string chunk);
  // On the flow's thread: carries out the lane's pending decision once it
  // is completed (or can no longer be), then decides what queued behind
  // it, and releases the lane when nothing is left held.
  void FinishPending(const std::shared_ptr<Flow>& flow, NrvFire::FW_DIRECTION direction);
  void FeedQueued(const std::shared_ptr<Flow>& flow, NrvFire::FW_DIRECTION direction);
  void EndStream(Flow& flow, NrvFire::FW_DIRECTION direction);
  // Arms the flow's timer for its earlier lane deadline.
  void Rearm(Flow& flow);
  // Drops what the flow's lanes hold (at its close or reset).
  void DropHeld(Flow& flow);
  void PostFinish(const std::shared_ptr<Flow>& flow, NrvFire::FW_DIRECTION direction);
  // The task PostFinish posts: FinishPending of one lane. Two words, so that
  // std::function keeps it in place instead of allocating it for every
  // completed chunk.
  class FinishTask {
   public:
    FinishTask(DecisionRunner& runner, Flow& flow, NrvFire::FW_DIRECTION direction);
    void operator()() const;

   private:
    DecisionRunner* m_runner;
    // The flow's address, with its lane's index (DirectionIndex) in the
    // lowest bit, which a Flow's alignment leaves free.
    std::uintptr_t m_flowAndLane;
  };
  // Writes through the port when the flow still carries data that way.
  bool Deliver(Flow& flow, NrvFire::FW_DIRECTION direction, std::string bytes);
  // On the flow's thread.
  void Reset(Flow& flow, const char* why);
  std::chrono::milliseconds WaitFor(std::uint32_t ruleSeconds) const;
  template <typename... Parts>
  void Note(const Parts&... parts) {
    m_journal.Note(parts...);
  }

  Journal& m_journal;
  PolicyStore& m_policies;
  Registrations& m_registrations;
  std::shared_ptr<IProcessDirectory> m_processes;
  const std::chrono::milliseconds m_decisionWait;
  const bool m_failClosed;
  ConnectionTable m_table;

  // Every loop opens flows: their numbers take no lock, and each thread
  // takes them in blocks (Number). The serial tells a thread's block of
  // this runner from one of another runner, unique in the process.
  const std::uint64_t m_serial;
  std::atomic<FlowId> m_nextFlowId{1};
  std::atomic<std::uint64_t> m_nextNotificationId{1};

  // The data requests of one shard, by address. A shard holds few at a
  // time (at most one per lane that waits for its plug-in), so a flat list
  // searched in order serves better than a hash table, whose node every
  // chunk would allocate and free.
  class PendingList {
   public:
    using Entry = std::pair<const NrvFire::IRequest*, PendingRequest>;
    using iterator = std::vector<Entry>::iterator;
    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }
    iterator find(const NrvFire::IRequest* request) {
      return std::find_if(m_entries.begin(), m_entries.end(),
                          [request](const Entry& entry) { return entry.first == request; });
    }
    // A request is listed once at most: it is never added while listed.
    void Add(const NrvFire::IRequest* request, PendingRequest entry) { m_entries.emplace_back(request, entry); }
    // Order does not matter: the last entry takes the place of the one that
    // goes.
    void erase(iterator it) {
      if (it != m_entries.end() - 1) *it = std::move(m_entries.back());
      m_entries.pop_back();
    }
    void erase(const NrvFire::IRequest* request) {
      const iterator it = find(request);
      if (it != end()) erase(it);
    }

   private:
    std::vector<Entry> m_entries;
  };
  // The data requests being decided, by address, in shards: every chunk
  // passes here, from every loop, and one lock would have them queue. Each
  // shard on a line of its own, and enough of them that two loops seldom
  // meet on one; the address is mixed, as the allocator's addresses repeat
  // their low bits.
  struct alignas(64) PendingShard {
    std::mutex mutex;
    PendingList requests;
  };
  static constexpr std::size_t kPendingShards = 64;
  PendingShard& ShardOf(const NrvFire::IRequest* request) {
    const std::uint64_t mixed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(request) >> 4) *
                                0x9E3779B97F4A7C15ull;
    return m_pendingShards[(mixed >> 58) % kPendingShards];
  }
  std::array<PendingShard, kPendingShards> m_pendingShards;

  // Pending notifications, and the one condition every wait for them uses.
  std::mutex m_pendingMutex;
  std::condition_variable m_pendingChanged;

  std::map<std::uint64_t, PendingNotification> m_pendingNotifications;
  // The connect decisions not completed yet, by request, in shards: every
  // new connection lists one, from every loop.
  static constexpr std::size_t kConnectShards = 16;
  ConnectShard& ConnectShardOf(const NrvFire::IRequest* request) {
    return m_connectShards[(reinterpret_cast<std::uintptr_t>(request) >> 6) % kConnectShards];
  }
  std::array<ConnectShard, kConnectShards> m_connectShards;
};

}  // namespace platform::nrvfire
