// CStreamInspector: the core's stream-inspection plug-in of the firewall
// engine. For every TCP connection and chunk the engine shows it, it finds or
// makes the connection's record (user, process, the user's filter), asks the
// filter and turns the filter's NetAction into the engine's action.
//
// It also keeps the blocked-process list and serves the commands that end a
// user's connections or block a process's, and it is the filter's way to the
// connection list (IConnectionControl).
//
// Every decision is the filter's one road (core/service/filter/decision.h),
// run where the callback runs. The connect callbacks wait only where the
// engine lets them; on the connection's loop (the engine calls them there
// when DecidesConnectWithoutWaiting said so) and in the data callbacks,
// which never wait, a decision runs on the loop as far as it can: the site
// and application questions go out with a callback and the callback returns
// FWSTATUS_PENDING, the answer finishing the decision and completing the
// request from whichever thread it comes on (the loop's, as its reactor is
// handed to the road); what has to wait moves the rest of the decision to
// the user's decision worker (decision_workers.h). Pipelined requests of
// one chunk are decided in order, each question asked once the one before
// is answered. Each pending request is completed exactly once; once its
// connection closes (or the registration ends, or the inspector goes) it is
// never touched again. With a custom FilterAsker (tests) every decision is
// asked of it on the calling thread.
//
// Threads: the engine calls on its own threads, several at a time; the
// request pipe and the filters call the commands. The connection list has
// its own lock; the blocked-process list has one of its own; a record is used
// by a callback without any lock (its verdict fields are atomics).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/service/connection/connection_list.h"
#include "core/service/connection/connection_record.h"
#include "core/service/connection/net_action.h"
#include "core/service/filter/decision_road.h"
#include "core/service/filter/filter_seams.h"
#include "core/service/streams/decision_workers.h"
#include "platform/base/win_types.h"
#include "platform/nrvfire/fw_control.h"
#include "platform/nrvfire/fw_plugin.h"
#include "platform/nrvfire/fw_sink.h"

namespace core::service {

class CFilter;
class CSessionManager;
class CStreamBuffer;

// {58008072-4EBF-422F-8EBA-EAAE8F9D7F81}
inline constexpr GUID kStreamInspectorPluginId = {
    0x58008072, 0x4EBF, 0x422F, {0x8E, 0xBA, 0xEA, 0xAE, 0x8F, 0x9D, 0x7F, 0x81}};

// Which filter call the inspector makes.
enum class FilterCall {
  ConnectInbound,
  ConnectOutbound,
  InspectInbound,
  InspectOutbound,
  InspectTlsHello,
  ShouldRedirect,
};

// Asks the record's filter (`chunk` is null for the connect and redirect
// calls).
using FilterAsker =
    std::function<NetAction(FilterCall call, CFilter& filter, const ConnectionRecordPtr& record, const CStreamBuffer* chunk)>;

// What the inspector reaches outside the engine. Each part left empty gets
// the service's own.
struct StreamInspectorParts {
  // default: CSessionManager::Current
  std::function<std::shared_ptr<CSessionManager>()> sessions;
  // default: the CFilter call of that name
  FilterAsker askFilter;
};

class CStreamInspector final : public NrvFire::IStreamInspectPlugin,
                               public IConnectionControl,
                               private IDecisionMover {
 public:
  CStreamInspector();
  explicit CStreamInspector(StreamInspectorParts parts);
  ~CStreamInspector() override;
  CStreamInspector(const CStreamInspector&) = delete;
  CStreamInspector& operator=(const CStreamInspector&) = delete;

  // ---- engine callbacks ----
  NrvFire::FWSTATUS InspectInbound(NrvFire::IRequest* request) override;
  NrvFire::FWSTATUS InspectOutbound(NrvFire::IRequest* request) override;
  NrvFire::FWSTATUS ConnectInbound(NrvFire::IRequest* request) override;
  NrvFire::FWSTATUS ConnectOutbound(NrvFire::IRequest* request) override;
  void ConnectionClosed(NrvFire::IConnection* connection) override;
  NrvFire::FWSTATUS OnRegistered() override { return 0; }
  // The engine reports no close for the connections of an ended
  // registration, so their records go now.
  void OnUnregistered() override;
  GUID GetPluginId() override { return kStreamInspectorPluginId; }
  NrvFire::FWSTATUS RedirectOutboundConnect(NrvFire::IRequest* request) override;
  // True for a connection of a user with a filter whose redirect asks
  // nothing (CConnectRules::RedirectMayWait): its connect decision then
  // runs on the loop, and completes the request when its answers come.
  bool DecidesConnectWithoutWaiting(NrvFire::IRequest* request) override;

  // ---- registration ----
  // Keeps the control object (not owned) and registers with it: 0 on
  // success; 0x80000005 without a control object; the engine's result when
  // it refuses; 0x80000001 when it gave no sink.
  std::int32_t RegisterPlugin(NrvFire::IPyrolithControl* control);
  // Ends the registration (when there is one) and forgets the sink and the
  // control object.
  void UnregisterPlugin();

  // ---- commands ----
  // Every listed connection of the user is terminated at its next callback.
  void KillConnections(std::wstring_view userSid);
  // Every connection of the process, listed now or made later, is
  // terminated.
  void BlockConnectionsByProcessId(std::uint64_t processId) override;
  void RemoveWhitelisted() override { m_connections.RemoveWhitelisted(); }

  // ---- service stop ----
  // From now on every connection and chunk is reset, the filters are not
  // asked any more, and an answer of a filter still deciding is overruled:
  // the client's questions are about to be cancelled, and what a filter
  // decides without its client must not let anything through while the
  // engine still hands connections over.
  void BeginStop() { m_stopping.store(true); }

  CConnectionList& Connections() { return m_connections; }
  std::vector<std::uint64_t> BlockedProcesses() const;

  // The SID of the process's user through the engine's process
  // information; empty without a control object or on any failure.
  std::wstring GetUserSidOfProcess(std::uint64_t processId) const;
  // The user of a callback's connection: the process object's own SID when
  // the engine gives one (no copy), else the process service's for its
  // pid, read into `read`.
  const std::wstring& UserSidOf(NrvFire::IConnection& connection, NrvFire::IProcess* process,
                                std::wstring& read) const;

 private:
  enum class Direction { Inbound, Outbound };

  // `mayWait`: the callback runs where it may wait (the logon sessions may
  // be read for a user not logged on).
  ConnectionRecordPtr FindOrCreateRecord(NrvFire::IConnection* connection, NrvFire::IProcess* process,
                                         NrvFire::IActionHandler* handler, bool mayWait);
  // The filter to ask for a user who has none, or is not logged on
  // (`filter`, `loggedOn`: as the session manager found her); or null with
  // the engine's action set. A household member with no logon session is
  // refused (CSessionManager::RefusesWithoutLogon); any other account
  // without one passes, and nothing is made for it.
  CFilter* FilterWithoutLogon(CSessionManager& sessions, const std::wstring& sid, CFilter* filter, bool loggedOn,
                              NrvFire::IActionHandler* handler, bool mayWait);
  NrvFire::FWSTATUS Connect(NrvFire::IRequest* request, Direction direction);
  // The connect decision of a callback on the loop: decided at once, or
  // pending (FWSTATUS_PENDING) until the client's answer or the user's
  // decision worker ends it.
  NrvFire::FWSTATUS ConnectOnLoop(NrvFire::IRequest* request, const ConnectionRecordPtr& record,
                                  Direction direction, platform::ThreadReactor* reactor);
  // IDecisionMover: the user's decision worker.
  void MoveToWaitingThread(const std::wstring& userKey, std::function<void(bool run)> rest) override;
  // Sets the engine's action for a connect verdict, with its trace lines.
  void ApplyConnectVerdict(NrvFire::IActionHandler* handler, const ConnectionRecordPtr& record,
                           NetAction verdict) const;
  NrvFire::FWSTATUS Inspect(NrvFire::IRequest* request, Direction direction);
  void Complete(NrvFire::IRequest* request, Direction direction);
  NetAction AskAboutChunk(const ConnectionRecordPtr& record, const CStreamBuffer& chunk, Direction direction);
  // The filter's verdict on the whole chunk, carried out.
  void ApplyChunkVerdict(NrvFire::IRequest* request, const ConnectionRecordPtr& record, NetAction verdict,
                         Direction direction);

  // ---- one chunk's decision, which may outlive the callback (stream_pending.cpp)
  // Decides the chunk and completes the request, now or later; `reactor`
  // is the loop's the callback runs on (null: none).
  // The chunk is taken (moved from).
  void DecideData(NrvFire::IRequest* request, const ConnectionRecordPtr& record, CStreamBuffer&& chunk,
                  Direction direction, platform::ThreadReactor* reactor);
  struct PendingChunk;
  using PendingPtr = std::shared_ptr<PendingChunk>;
  using JobAction = std::function<void(NrvFire::IActionHandler*, NrvFire::IConnection*)>;
  // The chunk decided whole by the filter (not HTTP, or inbound), on the
  // job's road.
  void DecideChunk(const PendingPtr& job);
  static void ChunkDecided(const PendingPtr& job, NetAction verdict);
  enum class HttpStart { NotHttp, Ended, Run };
  // The early part of the chunk's HTTP requests: what our answer already
  // stopped, the framing. Ended: the action is set; NotHttp: for
  // DecideChunk.
  HttpStart StartHttpRequests(const PendingPtr& job);
  // The chunk's HTTP requests, each decided in order from the next one: a
  // head that is not complete is held back (the chunk absorbed) until it
  // is; what goes on is injected in place of the chunk; a request the
  // filter answers itself (denied page, login page, safe search) never goes
  // out, nor anything after it, and its answer follows the server's answers
  // to the requests before it, then the connection ends.
  void RunPieces(const PendingPtr& job);
  static void PieceDecided(const PendingPtr& job, NetAction verdict);
  // False when the verdict ended the job.
  bool ApplyPieceVerdict(const PendingPtr& job, NetAction verdict);
  void FinishPieces(const PendingPtr& job);
  // What ends the job once its pieces are decided: what goes on, and our
  // answer.
  JobAction FinishAction(const PendingPtr& job);
  // Runs `act` and completes the request, once, unless its connection
  // closed first; then forgets the job.
  void EndJob(const PendingPtr& job, const JobAction& act);
  // EndJob's part under the job's lock, which the caller holds: true when
  // it ended the job now (the caller then forgets it, Unregister, once the
  // lock is let go).
  bool EndJobLocked(const PendingPtr& job, const JobAction& act);
  void Register(const PendingPtr& job);
  void Unregister(const PendingPtr& job);
  // Marks the pending jobs of the connection (all of them with `all`)
  // closed, waiting for a completion in progress to end.
  void CloseJobs(std::uint64_t connectionId, bool all);
  // Counts the server's answers; puts a waiting answer of ours in where the
  // last of them ends. False: the chunk is for DecideChunk.
  bool InspectHttpAnswers(NrvFire::IRequest* request, const ConnectionRecordPtr& record, const CStreamBuffer& chunk);
  // Puts `bytes` into the connection (none is fine); false when the engine
  // refused or there is no sink.
  static bool Inject(NrvFire::IStreamInspectSink* sink, const NrvFire::FW_INJECTION_ENDPOINT& endpoint, bool inbound,
                     std::string_view bytes);
  // Injects `before` and then `answer` towards the program and ends the
  // connection there; false when the engine refused.
  bool AnswerNow(const ConnectionRecordPtr& record, NrvFire::IConnection* connection, std::string_view before,
                 const std::string& answer);
  // Our answer went in: the rest of the connection is dropped and the
  // program's side ended.
  void EndWithOurAnswer(const ConnectionRecordPtr& record, NrvFire::IConnection* connection);
  bool PerformStreamInjection(const ConnectionRecordPtr& record, NrvFire::IConnection* connection,
                              std::uint64_t length, Direction direction);
  bool PerformConnectionRedirect(const ConnectionRecordPtr& record, NrvFire::IRequest* request);
  bool IsProcessBlocked(std::uint64_t processId) const;
  // The action on the engine's handler (none without one); a reset once
  // the stop has begun, whatever was asked.
  void SetAction(NrvFire::IActionHandler* handler, NrvFire::FW_ACTION action) const;

  StreamInspectorParts m_parts;
  CConnectionList m_connections;
  mutable std::mutex m_blockedLock;
  std::vector<std::uint64_t> m_blockedProcesses;  // in the order added; never shrinks while alive
  // True once a process was blocked (until Terminate): every new record
  // asks, and with none blocked it takes no lock. Set before the blocked
  // records are terminated, so a record added meanwhile is either seen by
  // that sweep or sees the flag (both take the record's shard lock).
  std::atomic<bool> m_anyBlocked{false};
  std::atomic<NrvFire::IPyrolithControl*> m_control{nullptr};
  std::atomic<NrvFire::IStreamInspectSink*> m_pSink{nullptr};
  std::atomic<bool> m_stopping{false};
  // False with a custom FilterAsker: every decision is then asked of it.
  bool m_decideWithoutWaiting = true;
  // The decisions still open, in no order, in shards by connection: every
  // kept-alive request registers and ends one, from every loop, and one
  // lock had the loops queue on it. Few at a time in a shard (one a
  // connection whose question is out), so a flat list, searched when one
  // ends or its connection closes, takes no allocation per chunk as a
  // map's node would.
  struct alignas(64) PendingShard {
    std::mutex lock;  // guards jobs
    std::vector<PendingPtr> jobs;
  };
  static constexpr std::size_t kPendingShards = 16;
  PendingShard& ShardOf(std::uint64_t connectionId) { return m_pending[connectionId % kPendingShards]; }
  std::array<PendingShard, kPendingShards> m_pending;
  CDecisionWorkers m_workers;
};

// The engine's address of a dotted IPv4 text: version 4 and the four numbers
// as its first bytes; nullopt when the text is not four dot-separated
// numbers of 0..255.
std::optional<NrvFire::FW_ADDRESS> ParseIPv4Address(std::wstring_view text);
// The same, or an IPv6 address when the text holds a ":".
std::optional<NrvFire::FW_ADDRESS> ParseIPAddress(std::wstring_view text);

}  // namespace core::service
