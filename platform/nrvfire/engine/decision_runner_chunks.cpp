// A flow's data: each chunk put to the plug-in, a decision left pending in its
// lane with what queues behind it, the bytes passed on unasked, and the lane's
// deadline.
#include "platform/nrvfire/engine/decision_runner.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "platform/nrvfire/fw_sink.h"

namespace platform::nrvfire {

using namespace NrvFire;

ChunkFate DecisionRunner::OnData(FlowId id, FW_DIRECTION direction, std::string chunk) {
  if (chunk.empty()) return ChunkFate::kDone;
  return OnFlowData(m_table.Find(id), direction, std::move(chunk));
}

FlowRef DecisionRunner::Hold(FlowId id) { return m_table.Find(id); }

ChunkFate DecisionRunner::OnData(const FlowRef& held, FlowId id, FW_DIRECTION direction, std::string chunk) {
  if (chunk.empty()) return ChunkFate::kDone;
  if (held) return OnFlowData(held, direction, std::move(chunk));
  return OnFlowData(m_table.Find(id), direction, std::move(chunk));
}

ChunkFate DecisionRunner::OnFlowData(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction, std::string chunk) {
  // A record held past its close is no flow any more.
  if (!flow || flow->CurrentState() == FlowState::kClosed) return ChunkFate::kDone;
  Flow::Lane& lane = flow->LaneOf(direction);
  try {
    if (lane.pending || !lane.queued.empty()) {
      lane.queued.push_back(Flow::Lane::Queued{false, std::move(chunk)});
      lane.held = true;
      return ChunkFate::kHeld;
    }
    bool messageEnd = false;
    const ChunkFate fate = Decide(flow, direction, std::move(chunk), &messageEnd);
    if (fate == ChunkFate::kHeld) lane.held = true;
    if (messageEnd) flow->port->MessageEnds(direction);
    return fate;
  } catch (...) {
    Reset(*flow, "failure");
    return lane.held ? ChunkFate::kHeld : ChunkFate::kDone;
  }
}

ChunkFate DecisionRunner::Decide(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction, std::string chunk,
                                 bool* messageEnd) {
  const FlowState state = flow->CurrentState();
  if (state == FlowState::kAbsorbed) {
    Note("apply conn=", flow->id, " dir=", direction, " absorb len=", chunk.size());
    return ChunkFate::kDone;
  }
  if (state != FlowState::kOpen && state != FlowState::kRedirected) return ChunkFate::kDone;
  Flow::Lane& lane = flow->LaneOf(direction);
  if (lane.passing > 0) {
    // Bytes the plug-in let through go on unasked; what follows them in the
    // same chunk is put to it.
    const std::uint64_t passed = std::min<std::uint64_t>(lane.passing, chunk.size());
    lane.passing -= passed;
    if (passed == chunk.size()) {
      Apply(flow, direction, FW_ACTION_ALLOW, std::move(chunk));
      return ChunkFate::kDone;
    }
    Apply(flow, direction, FW_ACTION_ALLOW, chunk.substr(0, static_cast<std::size_t>(passed)));
    chunk.erase(0, static_cast<std::size_t>(passed));
  }
  FW_ACTION action = FW_ACTION_ALLOW;
  std::uint64_t passNext = 0;
  bool marked = false;
  if (state == FlowState::kOpen && flow->needData.load() && flow->plugin) {
    const bool decided = InspectChunk(flow, direction, chunk, &action, &passNext, &marked);
    if (messageEnd != nullptr) *messageEnd = marked;
    if (!decided) return ChunkFate::kHeld;
  }
  Apply(flow, direction, action, std::move(chunk));
  if (passNext > 0 && action == FW_ACTION_ALLOW) StartPass(*flow, direction, passNext);
  return ChunkFate::kDone;
}

void DecisionRunner::StartPass(Flow& flow, FW_DIRECTION direction, std::uint64_t count) {
  flow.LaneOf(direction).passing = count;
  HandOverPass(flow, direction);
}

void DecisionRunner::HandOverPass(Flow& flow, FW_DIRECTION direction) {
  Flow::Lane& lane = flow.LaneOf(direction);
  if (lane.passing == 0 || lane.pending || !lane.queued.empty()) return;
  const FlowState state = flow.CurrentState();
  if (state != FlowState::kOpen) return;
  if (flow.port->PassNext(direction, lane.passing)) {
    Note("pass conn=", flow.id, " dir=", direction, " len=", lane.passing);
    lane.passing = 0;
  }
}

bool DecisionRunner::InspectChunk(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction, std::string& chunk,
                                  FW_ACTION* action, std::uint64_t* passNext, bool* messageEnd) {
  const std::shared_ptr<PluginSlot>& slot = flow->plugin;
  const std::size_t length = chunk.size();
  // The request keeps the chunk: the plug-in may read it until it completes.
  auto request = std::make_shared<EngineRequest>(direction, flow, m_journal, std::move(chunk));
  PendingShard& shard = ShardOf(request.get());
  {
    std::lock_guard lock(shard.mutex);
    shard.requests.Add(request.get(), PendingRequest{request.get(), slot.get(), direction});
  }
  FWSTATUS status = FWSTATUS_SUCCESS;
  bool called = false;
  *messageEnd = false;
  {
    GateCall call(slot->gate);
    if (call) {
      called = true;
      const char* name = direction == FW_DIRECTION_INBOUND ? "InspectInbound" : "InspectOutbound";
      Note("call conn=", flow->id, " ", name, " len=", length);
      request->EnterCallback();
      status = direction == FW_DIRECTION_INBOUND ? slot->plugin->InspectInbound(request.get())
                                                 : slot->plugin->InspectOutbound(request.get());
      Note("return conn=", flow->id, " ", name, " status=", status);
    }
  }
  bool completed = false;
  bool waits = false;
  {
    std::lock_guard lock(shard.mutex);
    // Listed still: a completion takes a request off the list only once
    // its callback has returned.
    const auto it = shard.requests.find(request.get());
    completed = it->second.completed;
    // A completion that came before the return applies here and now; a
    // plug-in on its way out decides nothing more.
    waits = called && status == FWSTATUS_PENDING && !completed && !slot->gate.closed();
    if (waits) {
      it->second.inCall = false;
    } else {
      shard.requests.erase(it);
    }
  }
  // The callback leaves after the look above, so that a decision that is
  // over by now (by the return, or a completion before it) finishes in the
  // same step of the request's lock. A decision that waits is finished on
  // the flow's thread, which this is: nothing finishes it meanwhile.
  EngineRequest::Outcome outcome;
  if (called) *messageEnd = request->LeaveCallback(waits ? nullptr : &outcome);
  if (waits) {
    Flow::Lane& lane = flow->LaneOf(direction);
    lane.pending = std::move(request);
    lane.deadline = std::chrono::steady_clock::now() + WaitFor(flow->decisionSeconds);
    Rearm(*flow);
    return false;
  }
  const bool undecided = called && status == FWSTATUS_PENDING && !completed;
  if (!called) outcome = request->Finish();
  *action = ActionOf(flow, direction, request, outcome, called, undecided, passNext);
  if (!undecided) chunk = request->TakeChunk();
  return true;
}

FW_ACTION DecisionRunner::ActionOf(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction,
                                   const std::shared_ptr<EngineRequest>& request, const EngineRequest::Outcome& outcome,
                                   bool called, bool undecided, std::uint64_t* passNext) {
  *passNext = 0;
  if (m_failClosed && flow->plugin->gate.closed()) {
    Note("undecided conn=", flow->id, " dir=", direction, " why=plugin-stopping");
    if (undecided) {
      std::lock_guard lock(flow->stateMutex);
      flow->abandoned.push_back(request);
    }
    return FW_ACTION_BLOCK_AND_RESET_CONNECTION;
  }
  if (!called) return FW_ACTION_ALLOW;
  if (undecided) {
    Note("timeout conn=", flow->id, " dir=", direction);
    std::lock_guard lock(flow->stateMutex);
    flow->abandoned.push_back(request);
    return FW_ACTION_BLOCK_AND_RESET_CONNECTION;
  }
  const FW_ACTION action = outcome.action == FW_ACTION_INVALID ? FW_ACTION_ALLOW : outcome.action;
  if (action == FW_ACTION_ALLOW) *passNext = outcome.passNext;
  return action;
}

void DecisionRunner::FinishPending(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction) {
  Flow::Lane& lane = flow->LaneOf(direction);
  if (!lane.pending || flow->CurrentState() == FlowState::kClosed) return;
  EngineRequest* const pending = lane.pending.get();
  // A completion marks the request as it takes it off its list (Complete):
  // a completed one needs neither the list nor the clock here.
  bool completed = pending->completed();
  if (!completed) {
    const bool expired = std::chrono::steady_clock::now() >= lane.deadline;
    PendingShard& shard = ShardOf(pending);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.requests.find(pending);
    if (it == shard.requests.end()) {
      // Completed since the look above, and marked under this lock.
      completed = pending->completed();
    } else {
      completed = it->second.completed;
      it->second.woken = false;
      if (!completed && !expired && !flow->plugin->gate.closed()) return;
      shard.requests.erase(it);
    }
  }
  std::shared_ptr<EngineRequest> request = std::move(lane.pending);
  lane.deadline = std::chrono::steady_clock::time_point::max();
  std::uint64_t passNext = 0;
  const FW_ACTION action = ActionOf(flow, direction, request, request->Finish(), true, !completed, &passNext);
  // An abandoned request keeps its chunk: the plug-in may still read it.
  std::string chunk = completed ? request->TakeChunk() : std::string();
  try {
    Apply(flow, direction, action, std::move(chunk));
    if (passNext > 0 && action == FW_ACTION_ALLOW) flow->LaneOf(direction).passing = passNext;
  } catch (...) {
    Reset(*flow, "failure");
  }
  FeedQueued(flow, direction);
  Rearm(*flow);
}

void DecisionRunner::FeedQueued(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction) {
  Flow::Lane& lane = flow->LaneOf(direction);
  while (!lane.pending && !lane.queued.empty()) {
    Flow::Lane::Queued next = std::move(lane.queued.front());
    lane.queued.erase(lane.queued.begin());
    if (next.end) {
      EndStream(*flow, direction);
      continue;
    }
    try {
      Decide(flow, direction, std::move(next.chunk));
    } catch (...) {
      Reset(*flow, "failure");
    }
  }
  // Before the source reads the direction again.
  HandOverPass(*flow, direction);
  if (!lane.pending && lane.held) {
    lane.held = false;
    flow->port->Release(direction);
  }
}

void DecisionRunner::Rearm(Flow& flow) {
  auto next = flow.connectDeadline;
  for (const Flow::Lane* lane : {&flow.lanes[0], &flow.lanes[1]}) {
    if (lane->pending && lane->deadline < next) next = lane->deadline;
  }
  if (next == flow.timer) return;
  flow.timer = next;
  flow.port->SetTimer(next);
}

void DecisionRunner::OnTimer(FlowId id) {
  const auto flow = m_table.Find(id);
  if (!flow) return;
  // Whatever the timer was armed for, it is no longer; Rearm arms the next.
  flow->timer = std::chrono::steady_clock::time_point::max();
  const auto now = std::chrono::steady_clock::now();
  if (now >= flow->connectDeadline) {
    flow->connectDeadline = std::chrono::steady_clock::time_point::max();
    GiveUpConnect(flow);
  }
  for (const FW_DIRECTION direction : {FW_DIRECTION_OUTBOUND, FW_DIRECTION_INBOUND}) {
    const Flow::Lane& lane = flow->LaneOf(direction);
    if (lane.pending && now >= lane.deadline) FinishPending(flow, direction);
  }
  if (flow->CurrentState() != FlowState::kClosed) Rearm(*flow);
}

void DecisionRunner::PostFinish(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction) {
  // Called under the request's shard lock, which CloseFlow takes before
  // the flow's port goes: the port is still there.
  flow->port->Post(FinishTask(*this, *flow, direction));
}

static_assert(alignof(Flow) >= 2, "a flow's address leaves its lowest bit to the lane");

DecisionRunner::FinishTask::FinishTask(DecisionRunner& runner, Flow& flow, FW_DIRECTION direction)
    : m_runner(&runner), m_flowAndLane(reinterpret_cast<std::uintptr_t>(&flow) | DirectionIndex(direction)) {}

void DecisionRunner::FinishTask::operator()() const {
  // The task holds no share of the flow: a port runs it only while its
  // source still carries the connection (IFlowPort::Post drops the tasks
  // of a connection let go of), and until the source lets go, which it
  // tells CloseFlow, the table holds the flow.
  Flow& flow = *reinterpret_cast<Flow*>(m_flowAndLane & ~std::uintptr_t{1});
  const FW_DIRECTION direction = (m_flowAndLane & 1) != 0 ? FW_DIRECTION_INBOUND : FW_DIRECTION_OUTBOUND;
  m_runner->FinishPending(flow.shared_from_this(), direction);
}

void DecisionRunner::Apply(const std::shared_ptr<Flow>& flow, FW_DIRECTION direction, FW_ACTION action,
                           std::string chunk) {
  switch (action) {
    case FW_ACTION_ABSORB:
    case FW_ACTION_BLOCK_PACKET:
      Note("apply conn=", flow->id, " dir=", direction, " absorb len=", chunk.size());
      return;
    case FW_ACTION_BLOCK_AND_RESET_CONNECTION:
    case FW_ACTION_BLOCK_HOST:
      Note("apply conn=", flow->id, " dir=", direction, " reset len=", chunk.size());
      Reset(*flow, "action");
      return;
    default:
      Note("apply conn=", flow->id, " dir=", direction, " allow len=", chunk.size());
      // The source's own buffer goes on, uncopied.
      Deliver(*flow, direction, std::move(chunk));
      return;
  }
}

bool DecisionRunner::Deliver(Flow& flow, FW_DIRECTION direction, std::string bytes) {
  std::lock_guard lock(flow.LaneOf(direction).deliverMutex);
  const FlowState state = flow.CurrentState();
  const bool carries = state == FlowState::kOpen || state == FlowState::kRedirected ||
                       (state == FlowState::kAbsorbed && direction == FW_DIRECTION_INBOUND);
  if (!carries) return false;
  flow.port->Deliver(direction, std::move(bytes));
  return true;
}

}  // namespace platform::nrvfire
