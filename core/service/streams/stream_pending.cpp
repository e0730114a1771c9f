// One chunk's decision from the callback that hands it over to the
// completion, which may come later on another thread: the chunk road (the
// filter decides the chunk whole) and the HTTP road (each request of the
// chunk decided in order, a page request's site question answered without
// a thread waiting for it).
#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/service/connection/stream_buffer.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/filter/filter.h"
#include "core/service/filter/filter_log.h"
#include "core/service/streams/stream_callbacks.h"

namespace core::service {

using NrvFire::FW_ACTION;

namespace {

void TracePending(std::wstring_view text) {
  if (!FilterLogOn()) return;
  if (auto log = CCoreDebugLog::Current()) log->LogStatus(text);
}

void TracePendingDump(std::wstring_view text, const ConnectionRecordPtr& record) {
  if (!FilterLogOn()) return;
  if (auto log = CCoreDebugLog::Current()) log->LogStatusDetail(text, record->Dump());
}

constexpr wchar_t kOutboundFinished[] =
    L"[KSD_WSS]  CStreamInspector::Inspect() - pConnectionRecord->m_pFilter->InspectOutbound(); Finished";

}  // namespace

struct CStreamInspector::PendingChunk {
  // `data` (none: null) is moved into the job.
  PendingChunk(CStreamInspector& owner, NrvFire::IRequest* req, Direction dir, ConnectionRecordPtr rec,
               CStreamBuffer* data)
      : inspector(&owner),
        request(req),
        direction(dir),
        record(std::move(rec)),
        connectionId(req->GetConnection() != nullptr ? req->GetConnection()->GetConnectionId() : 0) {
    if (data == nullptr) return;
    chunk.emplace(std::move(*data));
    // The job may outlive the engine's callback, and its memory with it.
    chunk->Own();
  }

  CStreamInspector* const inspector;  // used only while the job is open
  NrvFire::IRequest* const request;   // the engine's; touched only under `lock` while open
  const Direction direction;
  const ConnectionRecordPtr record;
  const std::uint64_t connectionId;
  std::optional<CStreamBuffer> chunk;  // set once, by the constructor

  // Held by whoever carries the decision on (recursively: an answer that
  // comes at once continues on the asking thread) and by a close, which
  // thereby waits for a completion in progress.
  std::recursive_mutex lock;
  bool closed = false;  // the connection closed: `request` is no more
  bool ended = false;   // completed

  // The HTTP road's state, carried from one request of the chunk to the
  // next by one thread at a time.
  // Where its decisions run: on the loop (a site question goes out with a
  // callback, what waits moves to the user's worker, and from then on the
  // job's later decisions are taken there), or where it may wait.
  DecisionRoad road;
  bool onRoad = false;  // false: the inspector's FilterAsker decides, waited

  std::vector<HttpRequestPiece> pieces;
  std::size_t next = 0;
  // What goes on to the server, in order. While the chunk passes as it is,
  // the pieces allowed so far are not copied here: StopPassingAsIs does
  // that when a piece changes what goes on.
  std::string out;
  bool passesAsIs = false;
  std::optional<std::string> answer;  // ours, for the request that stopped the stream

  // The bytes of the piece being decided: the chunk itself when the piece
  // is all of it, else a buffer of the job's, which lives while the piece's
  // decision does.
  const CStreamBuffer& Piece() {
    const HttpRequestPiece& piece = pieces[next];
    const std::string_view text = chunk->GetText();
    if (piece.held.empty() && piece.offset == 0 && piece.length == text.size()) return *chunk;
    std::string bytes = piece.held;
    bytes.append(text.substr(piece.offset, piece.length));
    pieceBuffer.emplace(std::move(bytes));
    return *pieceBuffer;
  }
  // Adds the pieces allowed before the one being decided to `out`, once the
  // chunk no longer goes on as it is.
  void StopPassingAsIs() {
    if (!passesAsIs) return;
    passesAsIs = false;
    const std::string_view text = chunk->GetText();
    for (std::size_t i = 0; i < next; ++i) {
      out.append(pieces[i].held);
      out.append(text.substr(pieces[i].offset, pieces[i].length));
    }
  }
  std::optional<CStreamBuffer> pieceBuffer;
};

// ---- bookkeeping ---------------------------------------------------------------------

void CStreamInspector::Register(const PendingPtr& job) {
  PendingShard& shard = ShardOf(job->connectionId);
  std::lock_guard guard(shard.lock);
  shard.jobs.push_back(job);
}

void CStreamInspector::Unregister(const PendingPtr& job) {
  PendingPtr gone;  // let go outside the lock
  PendingShard& shard = ShardOf(job->connectionId);
  std::lock_guard guard(shard.lock);
  const auto it = std::find(shard.jobs.begin(), shard.jobs.end(), job);
  if (it == shard.jobs.end()) return;
  gone = std::move(*it);
  *it = std::move(shard.jobs.back());
  shard.jobs.pop_back();
}

void CStreamInspector::CloseJobs(std::uint64_t connectionId, bool all) {
  std::vector<PendingPtr> jobs;
  for (std::size_t i = 0; i < kPendingShards; ++i) {
    PendingShard& shard = m_pending[i];
    if (!all && &shard != &ShardOf(connectionId)) continue;
    std::lock_guard guard(shard.lock);
    if (all) {
      std::move(shard.jobs.begin(), shard.jobs.end(), std::back_inserter(jobs));
      shard.jobs.clear();
      continue;
    }
    const auto closing = std::partition(shard.jobs.begin(), shard.jobs.end(), [connectionId](const PendingPtr& job) {
      return job->connectionId != connectionId;
    });
    jobs.assign(std::make_move_iterator(closing), std::make_move_iterator(shard.jobs.end()));
    shard.jobs.erase(closing, shard.jobs.end());
  }
  for (const PendingPtr& job : jobs) {
    std::lock_guard guard(job->lock);
    job->closed = true;
  }
}

void CStreamInspector::EndJob(const PendingPtr& job, const JobAction& act) {
  bool ended = false;
  {
    std::lock_guard guard(job->lock);
    ended = EndJobLocked(job, act);
  }
  if (ended) Unregister(job);
}

bool CStreamInspector::EndJobLocked(const PendingPtr& job, const JobAction& act) {
  if (job->closed || job->ended) return false;
  job->ended = true;
  if (act) act(job->request->GetActionHandler(), job->request->GetConnection());
  Complete(job->request, job->direction);
  return true;
}

void CStreamInspector::MoveToWaitingThread(const std::wstring& userKey, std::function<void(bool run)> rest) {
  m_workers.Post(userKey, std::move(rest));
}

namespace {

// An inbound chunk's decision with its road and its chunk in its own frame:
// it needs no job unless it has to wait, and no buffer of the chunk's own.
// `held` names the frame's chunk, which a decision that waits must own
// before the callback returns. A move off the loop that was refused resets.
Decision<NetAction> InboundOnRoad(CFilter& filter, CConnectionRecord& record, CStreamBuffer chunk,
                                  DecisionRoad road, CStreamBuffer*& held) {
  held = &chunk;
  const NetAction verdict = co_await filter.DecideInbound(record, chunk, road);
  co_return road.Stopped() ? NetAction_BlockAndReset : verdict;
}

}  // namespace

NrvFire::FWSTATUS CStreamInspector::ConnectOnLoop(NrvFire::IRequest* request, const ConnectionRecordPtr& record,
                                                  Direction direction, platform::ThreadReactor* reactor) {
  auto job = std::make_shared<PendingChunk>(*this, request, direction, record, nullptr);
  job->road = DecisionRoad(this, &job->record->m_sid, reactor);
  job->onRoad = true;
  Register(job);
  Decision<NetAction> decision = record->m_pFilter->Connect(*record, direction == Direction::Outbound, job->road);
  if (const std::optional<NetAction> now = decision.Start()) {
    Unregister(job);
    ApplyConnectVerdict(request->GetActionHandler(), record, job->road.Stopped() ? NetAction_BlockAndReset : *now);
    TracePending(L"[KSD_WSS] CStreamInspector::Connect() - return FWSTATUS_SUCCESS");
    return NrvFire::FWSTATUS_SUCCESS;
  }
  decision.Then([job](NetAction verdict) {
    if (job->road.Stopped()) verdict = NetAction_BlockAndReset;
    job->inspector->EndJob(job, [job, verdict](NrvFire::IActionHandler* handler, NrvFire::IConnection*) {
      job->inspector->ApplyConnectVerdict(handler, job->record, verdict);
    });
  });
  return NrvFire::FWSTATUS_PENDING;
}

void CStreamInspector::DecideData(NrvFire::IRequest* request, const ConnectionRecordPtr& record,
                                  CStreamBuffer&& chunk, Direction direction, platform::ThreadReactor* reactor) {
  // A decision may outlive the callback only where a completion can come
  // later; without a sink the action set on return is the answer.
  const bool onRoad = m_decideWithoutWaiting && m_pSink.load() != nullptr;
  CFilter* filter = record->m_pFilter;
  if (direction == Direction::Inbound && filter != nullptr) {
    if (InspectHttpAnswers(request, record, chunk)) {
      Complete(request, direction);
      return;
    }
    // The server's answers are decided within the callback unless the
    // protocol monitor has to ask: the request is then completed before
    // the callback returns, and no close can come meanwhile (the engine
    // reports it only after every callback returned), so such a chunk
    // needs no pending job.
    if (onRoad) {
      CStreamBuffer* held = nullptr;
      Decision<NetAction> decision =
          InboundOnRoad(*filter, *record, std::move(chunk), DecisionRoad(this, &record->m_sid, reactor), held);
      if (const std::optional<NetAction> now = decision.Start()) {
        ApplyChunkVerdict(request, record, *now, direction);
        Complete(request, direction);
        return;
      }
      // The frame lives on until its continuation is given (Then), and with
      // it the chunk, whose bytes must outlive the engine's callback.
      held->Own();
      auto job = std::make_shared<PendingChunk>(*this, request, direction, record, nullptr);
      Register(job);
      decision.Then([job](NetAction verdict) { ChunkDecided(job, verdict); });
      return;
    }
  }
  auto job = std::make_shared<PendingChunk>(*this, request, direction, record, &chunk);
  if (onRoad) {
    job->road = DecisionRoad(this, &job->record->m_sid, reactor);
    job->onRoad = true;
    Register(job);
  }
  if (filter != nullptr && direction == Direction::Outbound) {
    switch (StartHttpRequests(job)) {
      case HttpStart::Ended:
        EndJob(job, {});
        return;
      case HttpStart::Run:
        RunPieces(job);
        return;
      case HttpStart::NotHttp:
        break;
    }
  }
  DecideChunk(job);
}

// ---- the chunk road --------------------------------------------------------------------

void CStreamInspector::DecideChunk(const PendingPtr& job) {
  CFilter* filter = job->record->m_pFilter;
  if (filter == nullptr || !job->onRoad) {
    ChunkDecided(job, AskAboutChunk(job->record, *job->chunk, job->direction));
    return;
  }
  Decision<NetAction> decision = job->direction == Direction::Inbound
                                     ? filter->DecideInbound(*job->record, *job->chunk, job->road)
                                     : filter->DecideOutbound(*job->record, *job->chunk, job->road);
  if (const std::optional<NetAction> now = decision.Start()) {
    ChunkDecided(job, *now);
    return;
  }
  decision.Then([job](NetAction verdict) { ChunkDecided(job, verdict); });
}

void CStreamInspector::ChunkDecided(const PendingPtr& job, NetAction verdict) {
  const DecisionLogScope logScope;
  std::lock_guard guard(job->lock);
  if (job->closed) return;
  if (job->road.Stopped()) verdict = NetAction_BlockAndReset;
  CStreamInspector& self = *job->inspector;
  self.EndJob(job, [&](NrvFire::IActionHandler*, NrvFire::IConnection*) {
    self.ApplyChunkVerdict(job->request, job->record, verdict, job->direction);
  });
}

// ---- the HTTP road ---------------------------------------------------------------------

CStreamInspector::HttpStart CStreamInspector::StartHttpRequests(const PendingPtr& job) {
  NrvFire::IActionHandler* handler = job->request->GetActionHandler();
  const ConnectionRecordPtr& record = job->record;
  HttpExchange& http = record->Http();
  bool switched = false;
  {
    std::lock_guard guard(http.m_lock);
    if (http.m_answered || http.m_answerPending) {
      // The program gets our answer (or has it): nothing more goes out.
      SetAction(handler, NrvFire::FW_ACTION_ABSORB);
      return HttpStart::Ended;
    }
    switched = http.m_responses.Switched();
  }
  if (http.m_requests.Raw()) return HttpStart::NotHttp;
  const bool heldBefore = http.m_requests.Holding();
  const HttpRequestFramer::Status status = http.m_requests.Feed(job->chunk->GetText(), job->pieces, switched);
  if (status != HttpRequestFramer::Status::Ok) {
    if (FilterLogOn()) {
      const std::string reason = http.m_requests.Reason();
      TracePendingDump(status == HttpRequestFramer::Status::HeadTooLong
                           ? std::wstring(L"Request head too long, resetting ")
                           : L"Request refused (" + std::wstring(reason.begin(), reason.end()) + L"), resetting ",
                       record);
    }
    SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
    return HttpStart::Ended;
  }
  // Not HTTP from its first byte on: the chunk is decided as it is.
  if (!heldBefore && job->pieces.size() == 1 && job->pieces[0].kind == HttpRequestPiece::Kind::Raw) {
    return HttpStart::NotHttp;
  }
  job->passesAsIs = !heldBefore && !http.m_requests.Holding();
  // The chunk completes the program's request(s): it now waits for the
  // answer, which carries the acknowledgement of these bytes.
  if (handler != nullptr && !job->pieces.empty() && http.m_requests.AtRequestEnd()) handler->MarkMessageEnd();
  return HttpStart::Run;
}

void CStreamInspector::RunPieces(const PendingPtr& job) {
  CFilter& filter = *job->record->m_pFilter;
  while (job->next < job->pieces.size()) {
    const CStreamBuffer& buffer = job->Piece();
    // A new request is decided from scratch: an answer recorded for an
    // earlier one no longer applies.
    if (job->pieces[job->next].kind == HttpRequestPiece::Kind::Request) job->record->ClearAnswer();
    const bool hello = job->pieces[job->next].kind == HttpRequestPiece::Kind::TlsHello;
    NetAction verdict = NetAction_Error;
    if (!job->onRoad) {
      verdict = m_parts.askFilter(hello ? FilterCall::InspectTlsHello : FilterCall::InspectOutbound, filter,
                                 job->record, &buffer);
    } else {
      Decision<NetAction> decision = hello ? filter.DecideTlsHello(*job->record, buffer, job->road)
                                           : filter.DecideOutbound(*job->record, buffer, job->road);
      const std::optional<NetAction> now = decision.Start();
      if (!now) {
        // The answer carries on, and the next request's question goes out
        // only after it.
        decision.Then([job](NetAction decided) { PieceDecided(job, decided); });
        return;
      }
      verdict = job->road.Stopped() ? NetAction_BlockAndReset : *now;
    }
    TracePending(kOutboundFinished);
    if (!ApplyPieceVerdict(job, verdict)) return;
  }
  FinishPieces(job);
}

void CStreamInspector::PieceDecided(const PendingPtr& job, NetAction verdict) {
  const DecisionLogScope logScope;
  CStreamInspector& self = *job->inspector;
  bool ended = false;
  {
    std::lock_guard guard(job->lock);
    if (job->closed || job->ended) return;
    if (job->road.Stopped()) verdict = NetAction_BlockAndReset;
    TracePending(kOutboundFinished);
    if (!self.ApplyPieceVerdict(job, verdict)) return;
    // The last piece (mostly the only one): the job ends under the lock it
    // holds, as FinishPieces would end it.
    if (job->next >= job->pieces.size()) {
      ended = self.EndJobLocked(job, self.FinishAction(job));
      if (!ended) return;
    }
  }
  if (ended) {
    self.Unregister(job);
    return;
  }
  // Without the job's lock: a later request may wait (off the loop), and a
  // close must not wait for it.
  self.RunPieces(job);
}

bool CStreamInspector::ApplyPieceVerdict(const PendingPtr& job, NetAction verdict) {
  const HttpRequestPiece& piece = job->pieces[job->next];
  const bool startsRequest = piece.kind == HttpRequestPiece::Kind::Request;
  const ConnectionRecordPtr& record = job->record;
  switch (verdict) {
    case NetAction_Error:
    case NetAction_BlockAndReset:
      EndJob(job, [this](NrvFire::IActionHandler* handler, NrvFire::IConnection*) {
        SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
      });
      return false;
    case NetAction_Absorb:
      job->StopPassingAsIs();
      ++job->next;
      return true;
    case NetAction_Redirect:
      // The request is sent in the form the filter rewrote it to.
      job->StopPassingAsIs();
      job->out += record->RedirectStream();
      break;
    default:
      if (startsRequest && record->HasAnswer()) {
        job->StopPassingAsIs();
        job->answer = record->RedirectStream();
      } else if (!job->passesAsIs) {
        job->out.append(job->Piece().GetText());
      }
      break;
  }
  if (job->answer) {
    // The request we answer, and all after it, never go out.
    job->next = job->pieces.size();
    return true;
  }
  if (startsRequest) {
    HttpExchange& http = record->Http();
    std::lock_guard guard(http.m_lock);
    http.m_outstanding.push_back(piece.answer);
    http.m_sawRequest = true;
  }
  ++job->next;
  return true;
}

void CStreamInspector::FinishPieces(const PendingPtr& job) { EndJob(job, FinishAction(job)); }

CStreamInspector::JobAction CStreamInspector::FinishAction(const PendingPtr& job) {
  // Two plain pointers: the action is held without an allocation. The job
  // outlives it (its end holds the job).
  PendingChunk* const finished = job.get();
  return [this, finished](NrvFire::IActionHandler* handler, NrvFire::IConnection* connection) {
    PendingChunk* const job = finished;
    const ConnectionRecordPtr& record = job->record;
    HttpExchange& http = record->Http();
    // Our answer is made to wait before anything goes out: an answer of the
    // server that comes back meanwhile must find it waiting.
    bool now = false;
    if (job->answer) {
      std::lock_guard guard(http.m_lock);
      if (http.m_outstanding.empty()) {
        now = true;
        http.m_answered = true;
      } else if (http.m_responses.Lost()) {
        // Where the server's answers end cannot be told; ours cannot be put
        // after them.
        SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
        return;
      } else {
        http.m_answer = *job->answer;
        http.m_answerPending = true;
      }
    }
    NrvFire::IStreamInspectSink* sink = m_pSink.load();
    if (job->passesAsIs) {
      SetAction(handler, NrvFire::FW_ACTION_ALLOW);
    } else if (connection != nullptr && Inject(sink, connection->GetInjectionEndpoint(), false, job->out)) {
      SetAction(handler, NrvFire::FW_ACTION_ABSORB);
    } else {
      SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
      return;
    }
    if (now && !AnswerNow(record, connection, {}, *job->answer)) {
      SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
    }
  };
}

}  // namespace core::service
