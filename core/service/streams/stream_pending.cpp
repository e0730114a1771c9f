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
#include "core/service/filter/filter_log.h"
#include "core/service/streams/stream_callbacks.h"

namespace core::service {

using NrvFire::FW_ACTION;

namespace {

void Trace(std::wstring_view text) {
  if (!FilterLogOn()) return;
  if (auto log = CCoreDebugLog::Current()) log->LogStatus(text);
}

void TraceDump(std::wstring_view text, const ConnectionRecordPtr& record) {
  if (!FilterLogOn()) return;
  if (auto log = CCoreDebugLog::Current()) log->LogStatusDetail(text, record->Dump());
}

constexpr wchar_t kOutboundFinished[] =
    L"[KSD_WSS]  CStreamInspector::Inspect() - pConnectionRecord->m_pFilter->InspectOutbound(); Finished";

}  // namespace

struct CStreamInspector::PendingChunk {
  PendingChunk(CStreamInspector& owner, NrvFire::IRequest* req, Direction dir, ConnectionRecordPtr rec,
               std::unique_ptr<CStreamBuffer> data)
      : inspector(&owner),
        request(req),
        direction(dir),
        record(std::move(rec)),
        connectionId(req->GetConnection() != nullptr ? req->GetConnection()->GetConnectionId() : 0),
        chunk(std::move(data)) {}

  CStreamInspector* const inspector;  // used only while the job is open
  NrvFire::IRequest* const request;   // the engine's; touched only under `lock` while open
  const Direction direction;
  const ConnectionRecordPtr record;
  const std::uint64_t connectionId;
  const std::unique_ptr<CStreamBuffer> chunk;

  // Held by whoever carries the decision on (recursively: an answer that
  // comes at once continues on the asking thread) and by a close, which
  // thereby waits for a completion in progress.
  std::recursive_mutex lock;
  bool closed = false;  // the connection closed: `request` is no more
  bool ended = false;   // completed

  // The HTTP road's state, carried from one request of the chunk to the
  // next by one thread at a time.
  std::vector<HttpRequestPiece> pieces;
  std::size_t next = 0;
  std::string out;       // what goes on to the server, in order
  bool passesAsIs = false;
  std::optional<std::string> answer;  // ours, for the request that stopped the stream

  // The bytes of the piece being decided: the chunk itself when the piece
  // is all of it, else a buffer of its own.
  const CStreamBuffer& Piece(std::optional<CStreamBuffer>& own) const {
    const HttpRequestPiece& piece = pieces[next];
    const std::string_view text = chunk->GetText();
    if (piece.held.empty() && piece.offset == 0 && piece.length == text.size()) return *chunk;
    std::string bytes = piece.held;
    bytes.append(text.substr(piece.offset, piece.length));
    own.emplace(std::move(bytes));
    return *own;
  }
};

// ---- bookkeeping ---------------------------------------------------------------------

void CStreamInspector::Register(const PendingPtr& job) {
  std::lock_guard guard(m_pendingLock);
  m_pending.push_back(job);
}

void CStreamInspector::Unregister(const PendingPtr& job) {
  PendingPtr gone;  // let go outside the lock
  std::lock_guard guard(m_pendingLock);
  const auto it = std::find(m_pending.begin(), m_pending.end(), job);
  if (it == m_pending.end()) return;
  gone = std::move(*it);
  *it = std::move(m_pending.back());
  m_pending.pop_back();
}

void CStreamInspector::CloseJobs(std::uint64_t connectionId, bool all) {
  std::vector<PendingPtr> jobs;
  {
    std::lock_guard guard(m_pendingLock);
    if (all) {
      jobs.swap(m_pending);
    } else {
      const auto closing = std::partition(m_pending.begin(), m_pending.end(), [connectionId](const PendingPtr& job) {
        return job->connectionId != connectionId;
      });
      jobs.assign(std::make_move_iterator(closing), std::make_move_iterator(m_pending.end()));
      m_pending.erase(closing, m_pending.end());
    }
  }
  for (const PendingPtr& job : jobs) {
    std::lock_guard guard(job->lock);
    job->closed = true;
  }
}

void CStreamInspector::EndJob(const PendingPtr& job, const JobAction& act) {
  {
    std::lock_guard guard(job->lock);
    if (job->closed || job->ended) return;
    job->ended = true;
    if (act) act(job->request->GetActionHandler(), job->request->GetConnection());
    Complete(job->request, job->direction);
  }
  Unregister(job);
}

NrvFire::FWSTATUS CStreamInspector::ConnectWithoutWaiting(NrvFire::IRequest* request, const ConnectionRecordPtr& record,
                                                 Direction direction) {
  const bool outbound = direction == Direction::Outbound;
  auto job = std::make_shared<PendingChunk>(*this, request, direction, record, nullptr);
  Register(job);
  const auto finish = [job](NetAction verdict) {
    job->inspector->EndJob(job, [job, verdict](NrvFire::IActionHandler* handler, NrvFire::IConnection*) {
      job->inspector->ApplyConnectVerdict(handler, job->record, verdict);
    });
  };
  NetAction verdict = NetAction_Error;
  switch (record->m_pFilter->ConnectNoWait(*record, outbound, verdict, finish)) {
    case NoWaitRoad::Decided:
      Unregister(job);
      ApplyConnectVerdict(request->GetActionHandler(), record, verdict);
      Trace(L"[KSD_WSS] CStreamInspector::Connect() - return FWSTATUS_SUCCESS");
      return NrvFire::FWSTATUS_SUCCESS;
    case NoWaitRoad::Asking:
      break;
    case NoWaitRoad::MustWait:
      // The client's state changed since the engine asked: the waited
      // decision goes to the user's worker, and the loop goes on.
      m_workers.Post(record->m_sid, [this, job, outbound, finish](bool run) {
        CFilter* filter = job->record->m_pFilter;
        finish(run && filter != nullptr
                   ? parts_.askFilter(outbound ? FilterCall::ConnectOutbound : FilterCall::ConnectInbound, *filter,
                                      job->record, nullptr)
                   : NetAction_BlockAndReset);
      });
      break;
  }
  return NrvFire::FWSTATUS_PENDING;
}

void CStreamInspector::DecideData(NrvFire::IRequest* request, const ConnectionRecordPtr& record,
                                  std::unique_ptr<CStreamBuffer> chunk, Direction direction) {
  // A decision may outlive the callback only where a completion can come
  // later; without a sink the action set on return is the answer.
  const bool noWait = m_decideWithoutWaiting && m_pSink.load() != nullptr;
  // The server's answers are decided within the callback unless the
  // protocol monitor has to ask: the request is then completed before the
  // callback returns, and no close can come meanwhile (the engine reports
  // it only after every callback returned), so such a chunk needs no
  // pending job.
  if (direction == Direction::Inbound && record->m_pFilter != nullptr) {
    if (InspectHttpAnswers(request, record, *chunk)) {
      Complete(request, direction);
      return;
    }
    NetAction verdict = NetAction_Error;
    if (noWait && record->m_pFilter->InspectInboundNoWait(*record, *chunk, verdict) == NoWaitRoad::Decided) {
      ApplyChunkVerdict(request, record, verdict, direction);
      Complete(request, direction);
      return;
    }
  }
  auto job = std::make_shared<PendingChunk>(*this, request, direction, record, std::move(chunk));
  if (noWait) Register(job);
  if (record->m_pFilter != nullptr) {
    if (direction == Direction::Outbound) {
      switch (StartHttpRequests(job)) {
        case HttpStart::Ended:
          EndJob(job, {});
          return;
        case HttpStart::Run:
          RunPieces(job, !noWait);
          return;
        case HttpStart::NotHttp:
          break;
      }
    }
  }
  DecideChunk(job, !noWait);
}

// ---- the chunk road --------------------------------------------------------------------

void CStreamInspector::DecideChunk(const PendingPtr& job, bool mayWait) {
  CFilter* filter = job->record->m_pFilter;
  NetAction verdict = NetAction_Error;
  if (filter != nullptr && !mayWait) {
    CFilter::NoWaitRoad road;
    if (job->direction == Direction::Inbound) {
      road = filter->InspectInboundNoWait(*job->record, *job->chunk, verdict);
    } else {
      road = filter->InspectOutboundNoWait(*job->record, *job->chunk, verdict,
                                           [job](NetAction decided) { ChunkDecided(job, decided); });
    }
    if (road == CFilter::NoWaitRoad::Asking) return;
    if (road == CFilter::NoWaitRoad::MustWait) {
      m_workers.Post(job->record->m_sid, [job](bool run) {
        if (!run) return ChunkDecided(job, NetAction_BlockAndReset);
        std::unique_lock guard(job->lock);
        if (job->closed) return;
        CStreamInspector& self = *job->inspector;
        // The waited question is asked without the job's lock, so that a
        // close need not wait for it.
        guard.unlock();
        const NetAction decided = self.AskAboutChunk(job->record, *job->chunk, job->direction);
        ChunkDecided(job, decided);
      });
      return;
    }
  } else {
    verdict = AskAboutChunk(job->record, *job->chunk, job->direction);
  }
  ChunkDecided(job, verdict);
}

void CStreamInspector::ChunkDecided(const PendingPtr& job, NetAction verdict) {
  const DecisionLogScope logScope;
  std::lock_guard guard(job->lock);
  if (job->closed) return;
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
  {
    std::lock_guard guard(http.m_lock);
    if (http.m_answered || http.m_answerPending) {
      // The program gets our answer (or has it): nothing more goes out.
      SetAction(handler, NrvFire::FW_ACTION_ABSORB);
      return HttpStart::Ended;
    }
  }
  if (http.m_requests.Raw()) return HttpStart::NotHttp;

  bool switched = false;
  {
    std::lock_guard guard(http.m_lock);
    switched = http.m_responses.Switched();
  }
  const bool heldBefore = http.m_requests.Holding();
  const HttpRequestFramer::Status status = http.m_requests.Feed(job->chunk->GetText(), job->pieces, switched);
  if (status != HttpRequestFramer::Status::Ok) {
    if (FilterLogOn()) {
      const std::string reason = http.m_requests.Reason();
      TraceDump(status == HttpRequestFramer::Status::HeadTooLong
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

void CStreamInspector::RunPieces(const PendingPtr& job, bool mayWait) {
  CFilter& filter = *job->record->m_pFilter;
  while (job->next < job->pieces.size()) {
    std::optional<CStreamBuffer> own;
    const CStreamBuffer& buffer = job->Piece(own);
    // A new request is decided from scratch: an answer recorded for an
    // earlier one no longer applies.
    if (job->pieces[job->next].kind == HttpRequestPiece::Kind::Request) job->record->ClearAnswer();
    NetAction verdict = NetAction_Error;
    // A TLS hello's questions (and its certificate) are waited for.
    const bool hello = job->pieces[job->next].kind == HttpRequestPiece::Kind::TlsHello;
    if (mayWait || !m_decideWithoutWaiting) {
      verdict = parts_.askFilter(hello ? FilterCall::InspectTlsHello : FilterCall::InspectOutbound, filter,
                                 job->record, &buffer);
    } else {
      const CFilter::NoWaitRoad road =
          hello ? CFilter::NoWaitRoad::MustWait
                : filter.InspectOutboundNoWait(*job->record, buffer, verdict,
                                               [job](NetAction decided) { PieceDecided(job, decided); });
      if (road == CFilter::NoWaitRoad::Asking) return;  // the answer carries on
      if (road == CFilter::NoWaitRoad::MustWait) {
        // This request and the ones after it are decided on the user's
        // worker, in order, then the chunk completes there.
        m_workers.Post(job->record->m_sid, [job](bool run) {
          std::unique_lock guard(job->lock);
          if (job->closed) return;
          CStreamInspector& self = *job->inspector;
          if (!run) {
            self.EndJob(job, [&self](NrvFire::IActionHandler* handler, NrvFire::IConnection*) {
              self.SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
            });
            return;
          }
          // The waited questions are asked without the job's lock, so that
          // a close need not wait for them.
          guard.unlock();
          self.RunPieces(job, true);
        });
        return;
      }
    }
    Trace(kOutboundFinished);
    if (!ApplyPieceVerdict(job, verdict)) return;
  }
  FinishPieces(job);
}

void CStreamInspector::PieceDecided(const PendingPtr& job, NetAction verdict) {
  const DecisionLogScope logScope;
  std::lock_guard guard(job->lock);
  if (job->closed || job->ended) return;
  CStreamInspector& self = *job->inspector;
  Trace(kOutboundFinished);
  if (!self.ApplyPieceVerdict(job, verdict)) return;
  // The next request's question goes out only now, after this one's answer.
  self.RunPieces(job, false);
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
      job->passesAsIs = false;
      ++job->next;
      return true;
    case NetAction_Redirect:
      // The request is sent in the form the filter rewrote it to.
      job->out += record->RedirectStream();
      job->passesAsIs = false;
      break;
    default:
      if (startsRequest && record->HasAnswer()) {
        job->answer = record->RedirectStream();
        job->passesAsIs = false;
      } else {
        std::optional<CStreamBuffer> own;
        job->out.append(job->Piece(own).GetText());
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

void CStreamInspector::FinishPieces(const PendingPtr& job) {
  EndJob(job, [this, &job](NrvFire::IActionHandler* handler, NrvFire::IConnection* connection) {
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
  });
}

}  // namespace core::service
