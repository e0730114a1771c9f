#include "common/pipe/named_pipe_client.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/base/stage_times.h"
#include "platform/base/thread_reactor.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_name.h"
#include "platform/pipe/pipe_result.h"
#include "platform/text/codec.h"

namespace {

constexpr LONG kNoTimeout = -1;
constexpr wchar_t kThreadStartFailure[] = L"Failed to create CNamedPipeClient Thread";

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait never ends
// before it; 0 once it has passed.
DWORD MsLeft(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

}  // namespace

class CNamedPipeClient::ConnectionSlot {
 public:
  // Waits for a connection of `client` until `deadline`; Acquired() tells
  // whether one came. `cancel` is the transaction's own event.
  ConnectionSlot(CNamedPipeClient& client, platform::Event& cancel, Clock::time_point deadline)
      : m_client(client), m_cancel(cancel) {
    std::unique_lock lock(m_client.m_ioLock);
    if (m_client.m_ioStopping) return;
    if (m_client.m_waiters.empty() && m_client.m_connectionsInUse < m_client.m_maxConnections) {
      ++m_client.m_connectionsInUse;
    } else {
      Waiter waiter;
      const auto place = m_client.m_waiters.insert(m_client.m_waiters.end(), &waiter);
      waiter.wake.wait_until(lock, deadline, [&] { return waiter.granted || m_client.m_ioStopping; });
      if (!waiter.granted) {
        // Given up (or stopped) before a connection came: out of the line,
        // so the request is never sent.
        m_client.m_waiters.erase(place);
        return;
      }
      // The one who granted it took us out of the line and counted us in.
      if (m_client.m_ioStopping) {
        m_client.ReleaseConnectionLocked();
        return;
      }
    }
    m_acquired = true;
    m_client.m_activeIo.push_back(&m_cancel);
  }

  ~ConnectionSlot() {
    if (!m_acquired) return;
    std::lock_guard lock(m_client.m_ioLock);
    auto& active = m_client.m_activeIo;
    active.erase(std::find(active.begin(), active.end(), &m_cancel));
    m_client.ReleaseConnectionLocked();
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  bool Acquired() const { return m_acquired; }

 private:
  CNamedPipeClient& m_client;
  platform::Event& m_cancel;
  bool m_acquired = false;
};

CNamedPipeClient::CNamedPipeClient(std::wstring_view pipeName)
    : CMegaThreadWin32(kNoTimeout), m_strPipePath(std::wstring(platform::pipe::kPipePathPrefix) + std::wstring(pipeName)) {}

// A worker must not outlive the object it works for.
CNamedPipeClient::~CNamedPipeClient() { Stop(); }

bool CNamedPipeClient::Start() {
  if (StartWin32Thread()) return true;
  m_strLastError = kThreadStartFailure;
  return false;
}

void CNamedPipeClient::Stop() {
  m_queue.Clear();
  std::vector<AsyncAskPtr> unsent;
  {
    std::lock_guard lock(m_ioLock);
    // Stays set: a late caller must not start a transaction, nor block the
    // worker's way out.
    m_ioStopping = true;
    for (platform::Event* cancel : m_activeIo) cancel->Set();
    for (Waiter* waiter : m_waiters) waiter->wake.notify_one();
    // Nobody waits on these: they leave the line here.
    unsent.assign(std::make_move_iterator(m_questionLine.begin()), std::make_move_iterator(m_questionLine.end()));
    m_questionLine.clear();
  }
  m_queuedReleased.notify_all();
  m_quiet.notify_all();
  for (const AsyncAskPtr& ask : unsent) ask->done(PipeClientStatus_NoProcessed, {});
  // The questions on the loop end Cancelled, which reads NoProcessed now.
  m_loop.Stop();
  CMegaThreadWin32::Stop();
  // What late callers queued while the worker was ending will never be
  // served; wake them now rather than never.
  m_queue.Clear();
}

void CNamedPipeClient::ReleaseConnectionLocked() {
  if (!m_waiters.empty() && !m_ioStopping) {
    // Handed straight to the first in line: the count stays as it is, and no
    // newcomer can slip in between.
    Waiter* next = m_waiters.front();
    m_waiters.pop_front();
    next->granted = true;
    next->wake.notify_one();
    return;
  }
  --m_connectionsInUse;
}

CNamedPipeClient::AsyncAskPtr CNamedPipeClient::ReleaseQuestionLocked() {
  if (!m_questionLine.empty() && !m_ioStopping) {
    AsyncAskPtr next = std::move(m_questionLine.front());
    m_questionLine.pop_front();
    return next;
  }
  --m_questionsInUse;
  return nullptr;
}

bool CNamedPipeClient::AsksOnLoopLocked(const platform::ThreadReactor* reactor) const {
  return reactor != nullptr && m_keepConnections && reactor->KeepsWatches();
}

void CNamedPipeClient::AskAsync(std::wstring_view request, AskCallback done, platform::ThreadReactor* reactor) {
  AskAsyncBytes(
      platform::text::WideToUtf16Le(request),
      [done = std::move(done)](PipeClientStatus status, std::string reply) {
        done(status, platform::text::Utf16LeToWide(reply));
      },
      reactor);
}

void CNamedPipeClient::AskAsyncBytes(std::string request, AskBytesCallback done, platform::ThreadReactor* reactor) {
  auto ask = std::make_shared<AsyncAsk>();
  ask->request = std::move(request);
  ask->done = std::move(done);
  ask->reactor = reactor;
  AskAsyncPrepared(std::move(ask));
}

void CNamedPipeClient::AskAsyncBytes(std::shared_ptr<const std::string> request, AskBytesCallback done,
                                     platform::ThreadReactor* reactor) {
  auto ask = std::make_shared<AsyncAsk>();
  ask->shared = std::move(request);
  ask->done = std::move(done);
  ask->reactor = reactor;
  AskAsyncPrepared(std::move(ask));
}

void CNamedPipeClient::AskAsyncPrepared(AsyncAskPtr ask) {
  // Empty as text: a final odd byte is no character.
  if (ask->Request().size() < 2) {
    ask->done(PipeClientStatus_InvalidRequest, {});
    return;
  }
  // One reading serves the deadline and, with a stage table, the times of
  // a question that starts at once.
  const Clock::time_point now = Clock::now();
  ask->deadline = now + std::chrono::milliseconds(m_queryWaitMs.load());
  const bool measured = platform::StageTimes::Current() != nullptr;
  if (measured) ask->askedAt = now;
  // The loop runs once the first question started it (and never after
  // Stop); asking it takes no lock of ours.
  const bool loopRuns = m_loop.Start();
  {
    std::unique_lock lock(m_ioLock);
    if (!loopRuns || m_ioStopping) {
      lock.unlock();
      ask->done(PipeClientStatus_NoProcessed, {});
      return;
    }
    if (AsksOnLoopLocked(ask->reactor) && m_loopQuestionsInUse < kMaxLoopQuestions) {
      ++m_loopQuestionsInUse;
      ask->onLoop = true;
    } else if (!m_questionLine.empty() || m_questionsInUse >= m_maxQuestions) {
      // In line behind the others; the loop takes it out at its deadline
      // unless a connection came first.
      m_questionLine.push_back(ask);
      if (!m_lineTimerSet || ask->deadline < m_lineTimerAt) {
        m_lineTimerSet = true;
        m_lineTimerAt = ask->deadline;
        m_loop.RunAt(ask->deadline, [this] { ExpireLine(); });
      }
      return;
    } else {
      ++m_questionsInUse;
    }
  }
  platform::ThreadReactor* const reactor = ask->reactor;
  if (measured) {
    // Sent as it was asked: no time in the line.
    ask->sentAt = now;
    platform::StageTimes::Record(platform::Stage::kQuestionLine, now, now);
  }
  StartAsync(std::move(ask), reactor);
}

namespace {

// Room for `count` items, on the stack for the few a round asks together.
template <typename T, std::size_t kFew>
class FewOrMany {
 public:
  explicit FewOrMany(std::size_t count) {
    if (count > kFew) m_many.resize(count);
    m_items = count > kFew ? std::span<T>(m_many) : std::span<T>(m_few).first(count);
  }
  FewOrMany(const FewOrMany&) = delete;
  FewOrMany& operator=(const FewOrMany&) = delete;
  std::span<T> Items() { return m_items; }

 private:
  std::array<T, kFew> m_few{};
  std::vector<T> m_many;
  std::span<T> m_items;
};

}  // namespace

void CNamedPipeClient::AskAsyncBytesTogether(std::span<const std::shared_ptr<const std::string>> requests,
                                             std::span<AskBytesCallback> done, platform::ThreadReactor* reactor) {
  const bool together = m_keepConnections && requests.size() > 1 && requests.size() == done.size() &&
                        std::none_of(requests.begin(), requests.end(), [](const auto& request) {
                          return request == nullptr || request->size() < 2;
                        });
  const auto oneByOne = [this, &requests, &done, reactor] {
    for (std::size_t i = 0; i < requests.size() && i < done.size(); ++i) {
      AskAsyncBytes(requests[i], std::move(done[i]), reactor);
    }
  };
  if (!together) return oneByOne();
  const bool loopRuns = m_loop.Start();
  bool onLoop = false;
  {
    std::unique_lock lock(m_ioLock);
    if (!loopRuns || m_ioStopping) {
      lock.unlock();
      for (AskBytesCallback& each : done) each(PipeClientStatus_NoProcessed, {});
      return;
    }
    const int count = static_cast<int>(requests.size());
    if (AsksOnLoopLocked(reactor) && m_loopQuestionsInUse + count <= kMaxLoopQuestions) {
      m_loopQuestionsInUse += count;
      onLoop = true;
    } else if (!m_questionLine.empty() || m_questionsInUse + count > m_maxQuestions) {
      // Questions in line keep their turn; past the limit each waits in
      // line as a question of its own.
      lock.unlock();
      return oneByOne();
    } else {
      m_questionsInUse += count;
    }
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_queryWaitMs.load());
  constexpr std::size_t kFew = 4;
  FewOrMany<std::string_view, kFew> views(requests.size());
  FewOrMany<platform::pipe::ExchangeDone, kFew> ends(done.size());
  for (std::size_t i = 0; i < done.size(); ++i) {
    views.Items()[i] = *requests[i];
    auto ask = std::make_shared<AsyncAsk>();
    ask->deadline = deadline;
    ask->done = std::move(done[i]);
    ask->askedAt = platform::StageTimes::Start();
    platform::StageTimes::Record(platform::Stage::kQuestionLine, ask->askedAt, ask->askedAt);
    ask->sentAt = ask->askedAt;
    ask->client = this;
    ask->onLoop = onLoop;
    // Each holds its place among the questions in flight until its own end.
    ends.Items()[i] = EndOfAsync(std::move(ask));
  }
  platform::pipe::ExchangeOptions options;
  options.deadline = deadline;
  options.pipeWaitMs = m_pipeWaitMs.load();
  options.keepConnection = true;
  options.reactor = reactor;
  // The loop copies the bytes into its write before it returns.
  m_loop.BeginTogether(m_strPipePath, std::span<const std::string_view>(views.Items()), options, ends.Items());
}

void CNamedPipeClient::StartAsync(AsyncAskPtr ask, platform::ThreadReactor* reactor) {
  // A question from the line: its time there ends now.
  if (ask->askedAt != Clock::time_point{} && ask->sentAt == Clock::time_point{}) {
    ask->sentAt = Clock::now();
    platform::StageTimes::Record(platform::Stage::kQuestionLine, ask->askedAt, ask->sentAt);
  }
  platform::pipe::ExchangeOptions options;
  options.deadline = ask->deadline;
  options.pipeWaitMs = m_pipeWaitMs.load();
  options.keepConnection = m_keepConnections;
  options.reactor = reactor;
  // The loop takes the bytes; a question is started only once.
  std::string bytes = std::move(ask->request);
  std::shared_ptr<const std::string> shared = std::move(ask->shared);
  ask->client = this;
  if (shared) {
    m_loop.Begin(m_strPipePath, std::move(shared), options, EndOfAsync(std::move(ask)));
  } else {
    m_loop.Begin(m_strPipePath, std::move(bytes), options, EndOfAsync(std::move(ask)));
  }
}

platform::pipe::ExchangeDone CNamedPipeClient::EndOfAsync(AsyncAskPtr ask) {
  AsyncAsk* const carried = ask.get();
  carried->self = std::move(ask);
  return [carried](platform::pipe::PipeResult result, platform::pipe::ExchangeStage stage, std::string answer) {
    const AsyncAskPtr held = std::move(carried->self);
    held->client->FinishAsync(held, result, stage, std::move(answer));
  };
}

void CNamedPipeClient::FinishAsync(const AsyncAskPtr& ask, platform::pipe::PipeResult result,
                                   platform::pipe::ExchangeStage stage, std::string answer) {
  using platform::pipe::ExchangeStage;
  using platform::pipe::PipeResult;
  // Not measured (no stage table when it was asked): no clock read.
  if (ask->sentAt != Clock::time_point{}) platform::StageTimes::Record(platform::Stage::kQuestionExchange, ask->sentAt);
  PipeClientStatus status;
  AsyncAskPtr next;
  bool wake = false;
  {
    std::lock_guard lock(m_ioLock);
    if (result == PipeResult::Ok) {
      // Empty as text (a final odd byte is no character): no answer.
      status = answer.size() < 2 ? PipeClientStatus_NoReceive : PipeClientStatus_Success;
    } else if (result == PipeResult::TimedOut || (result == PipeResult::Cancelled && m_ioStopping)) {
      // As a waited request whose time ran out, or whose client stopped.
      status = PipeClientStatus_NoProcessed;
    } else {
      status = stage == ExchangeStage::Receive ? PipeClientStatus_NoReceive : PipeClientStatus_NoSend;
    }
    if (ask->onLoop) {
      --m_loopQuestionsInUse;
    } else {
      next = ReleaseQuestionLocked();
    }
    wake = m_quietWaiters > 0 && m_questionsInUse == 0 && m_loopQuestionsInUse == 0;
  }
  // The next in line is started on the thread that ended this question:
  // this question's reactor when it was awaited there, else the exchange
  // loop's thread. Only an asker of the same reactor gets it named.
  if (next) {
    platform::ThreadReactor* const reactor = next->reactor == ask->reactor ? next->reactor : nullptr;
    StartAsync(std::move(next), reactor);
  }
  if (status != PipeClientStatus_Success) answer.clear();
  ask->done(status, std::move(answer));
  if (wake) m_quiet.notify_all();
}

void CNamedPipeClient::ExpireLine() {
  std::vector<AsyncAskPtr> expired;
  {
    std::lock_guard lock(m_ioLock);
    const Clock::time_point now = Clock::now();
    // The set timer is the earliest one out, so any that runs finds it due.
    if (now >= m_lineTimerAt) m_lineTimerSet = false;
    Clock::time_point earliest = Clock::time_point::max();
    auto kept = m_questionLine.begin();
    for (auto it = m_questionLine.begin(); it != m_questionLine.end(); ++it) {
      if ((*it)->deadline <= now) {
        expired.push_back(std::move(*it));
        continue;
      }
      earliest = std::min(earliest, (*it)->deadline);
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    m_questionLine.erase(kept, m_questionLine.end());
    if (!m_questionLine.empty() && !m_lineTimerSet) {
      m_lineTimerSet = true;
      m_lineTimerAt = earliest;
      m_loop.RunAt(earliest, [this] { ExpireLine(); });
    }
  }
  for (const AsyncAskPtr& ask : expired) ask->done(PipeClientStatus_NoProcessed, {});
}

PipeClientStatus CNamedPipeClient::Send(std::wstring_view request) {
  std::wstring ignored;
  return Query(request, ignored);
}

PipeClientStatus CNamedPipeClient::Query(std::wstring_view request, std::wstring& reply) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_queryWaitMs.load());
  std::wstring got;
  if (request.empty()) {
    reply.clear();
    return PipeClientStatus_InvalidRequest;
  }
  if (!WaitForQueuedBefore(deadline)) return PipeClientStatus_NoProcessed;
  Cut cut = Cut::None;
  const PipeClientStatus status = TransactUntil(request, got, deadline, cut);
  if (cut != Cut::None) return PipeClientStatus_NoProcessed;
  reply = std::move(got);
  return status;
}

PipeClientQueryPtr CNamedPipeClient::QueryAsync(LONGLONG connectionId, std::wstring_view caller,
                                                std::wstring_view request, bool keep) {
  PipeClientQueryPtr query;
  {
    // Counted and queued as one step, so the count never runs ahead of
    // what the worker can find.
    std::lock_guard lock(m_ioLock);
    query = m_queue.EnqueueForConnection(connectionId, std::wstring(caller), std::wstring(request), keep);
    ++m_queuedCount;
  }
  RequestWork();
  return query;
}

bool CNamedPipeClient::DoWork() {
  while (!m_queue.IsEmpty() && !IsStopRequested()) {
    const PipeClientQueryPtr query = m_queue.PopFront();
    if (!query) break;
    query->SetStatus(PipeClientStatus_Pending);
    ProcessQuery(*query);
    query->DoneEvent().Set();
    CountServed();
  }
  return true;
}

void CNamedPipeClient::CountServed() {
  bool wake = false;
  {
    std::lock_guard lock(m_ioLock);
    ++m_servedCount;
    wake = m_quietWaiters > 0;
  }
  if (wake) m_quiet.notify_all();
}

bool CNamedPipeClient::WaitQuiet(DWORD timeoutMs) {
  std::unique_lock lock(m_ioLock);
  ++m_quietWaiters;
  const bool quiet = m_quiet.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return m_ioStopping ||
           (m_servedCount >= m_queuedCount && m_questionsInUse == 0 && m_loopQuestionsInUse == 0 &&
            m_questionLine.empty());
  });
  --m_quietWaiters;
  return quiet && !m_ioStopping;
}

bool CNamedPipeClient::WaitForQueuedBefore(Clock::time_point deadline) {
  std::unique_lock lock(m_ioLock);
  const std::uint64_t before = m_queuedCount;
  return m_queuedReleased.wait_until(lock, deadline, [&] { return m_releasedCount >= before || m_ioStopping; }) &&
         !m_ioStopping;
}

PipeClientStatus CNamedPipeClient::TransactQueued(std::wstring_view request, std::wstring& reply, bool& released) {
  Cut cut = Cut::None;
  const PipeClientStatus status = TransactUntil(
      request, reply, Clock::now() + std::chrono::milliseconds(m_queryWaitMs.load()), cut, &released);
  return cut == Cut::NotStarted ? PipeClientStatus_NoProcessed : status;
}

void CNamedPipeClient::ReleaseQueued(bool& released) {
  if (released) return;
  released = true;
  {
    std::lock_guard lock(m_ioLock);
    ++m_releasedCount;
  }
  m_queuedReleased.notify_all();
}

PipeClientStatus CNamedPipeClient::ProcessQuery(CPipeClientQuery& query) {
  query.SetStatus(PipeClientStatus_Pending);
  std::wstring reply;
  bool released = false;
  // NoProcessed when never sent (the client stopped, or no connection came
  // free in time): as a request that was not taken.
  const PipeClientStatus status = TransactQueued(query.Request(), reply, released);
  ReleaseQueued(released);
  // The reply first: a reader that sees the final status finds it whole.
  query.SetResponse(std::move(reply));
  query.SetStatus(status);
  return status;
}

PipeClientStatus CNamedPipeClient::Transact(std::wstring_view request, std::wstring& reply) {
  // Out of time, the transaction ends as far as it got: NoSend before the
  // request was written, NoReceive after.
  Cut cut = Cut::None;
  const PipeClientStatus status =
      TransactUntil(request, reply, Clock::now() + std::chrono::milliseconds(m_queryWaitMs.load()), cut);
  // Not sent at all is not a pipe that could not be reached: a caller that
  // looks for the server again on NoSend must not do so for a full line.
  return cut == Cut::NotStarted ? PipeClientStatus_NoProcessed : status;
}

PipeClientStatus CNamedPipeClient::TransactUntil(std::wstring_view request, std::wstring& reply,
                                                 Clock::time_point deadline, Cut& cut, bool* released) {
  using platform::pipe::PipeResult;
  reply.clear();
  cut = Cut::None;
  if (request.empty()) return PipeClientStatus_InvalidRequest;

  // One cancel event a thread, reused: making an event costs a descriptor
  // and system calls that a question to the client need not pay.
  thread_local platform::Event cancel;
  cancel.Reset();
  ConnectionSlot slot(*this, cancel, deadline);
  if (!slot.Acquired()) {
    // Never sent: out of time in the line, or the client stopped.
    cut = Cut::NotStarted;
    return PipeClientStatus_NoSend;
  }
  // A failure below that came from the caller's time running out rather
  // than from the pipe (a cancel by Stop leaves the pipe's status).
  auto timedOut = [&] { return !cancel.IsSet() && Clock::now() >= deadline ? Cut::TimedOut : Cut::None; };

  // As WaitNamedPipe: a pipe that is not there fails at once; only a server
  // that is there but busy is waited for.
  platform::pipe::PipeConnection connection;
  platform::pipe::ConnectOptions options;
  options.waitMs = 0;
  options.cancel = &cancel;
  PipeResult result = platform::pipe::ConnectPipe(m_strPipePath, connection, options);
  if (result == PipeResult::Busy) {
    options.waitMs = std::min(m_pipeWaitMs.load(), MsLeft(deadline));
    result = platform::pipe::ConnectPipe(m_strPipePath, connection, options);
  }
  // In line at the server (or not coming at all): what was asked after the
  // record may go now.
  if (released) ReleaseQueued(*released);
  if (result != PipeResult::Ok) {
    cut = timedOut();
    return PipeClientStatus_NoSend;
  }
  if (connection.SendText(request, MsLeft(deadline), &cancel) != PipeResult::Ok) {
    cut = timedOut();
    return PipeClientStatus_NoSend;
  }
  if (connection.ReceiveText(reply, MsLeft(deadline), &cancel) != PipeResult::Ok || reply.empty()) {
    reply.clear();
    cut = timedOut();
    return PipeClientStatus_NoReceive;
  }
  return PipeClientStatus_Success;
}

void CNamedPipeClient::CancelPendingIo() {
  {
    std::lock_guard lock(m_ioLock);
    for (platform::Event* cancel : m_activeIo) cancel->Set();
  }
  m_loop.CancelAll();
}

void CNamedPipeClient::SetTimeLimits(DWORD queryWaitMs, DWORD pipeWaitMs) {
  m_queryWaitMs.store(queryWaitMs);
  m_pipeWaitMs.store(pipeWaitMs);
}

void CNamedPipeClient::SetMaxConnections(int count) {
  std::lock_guard lock(m_ioLock);
  m_maxConnections = std::max(count, 1);
  // Room made: the first in line go ahead.
  while (!m_waiters.empty() && m_connectionsInUse < m_maxConnections) {
    Waiter* next = m_waiters.front();
    m_waiters.pop_front();
    ++m_connectionsInUse;
    next->granted = true;
    next->wake.notify_one();
  }
}

int CNamedPipeClient::MaxConnections() const {
  std::lock_guard lock(m_ioLock);
  return m_maxConnections;
}

void CNamedPipeClient::SetMaxQuestions(int count) {
  std::vector<AsyncAskPtr> started;
  {
    std::lock_guard lock(m_ioLock);
    m_maxQuestions = std::max(count, 1);
    while (!m_ioStopping && !m_questionLine.empty() && m_questionsInUse < m_maxQuestions) {
      started.push_back(std::move(m_questionLine.front()));
      m_questionLine.pop_front();
      ++m_questionsInUse;
    }
  }
  // Started on this thread, which runs none of their askers' loops.
  for (AsyncAskPtr& ask : started) StartAsync(std::move(ask), nullptr);
}

int CNamedPipeClient::MaxQuestions() const {
  std::lock_guard lock(m_ioLock);
  return m_maxQuestions;
}

int CNamedPipeClient::WaitingForConnection() const {
  std::lock_guard lock(m_ioLock);
  return static_cast<int>(m_waiters.size() + m_questionLine.size());
}
