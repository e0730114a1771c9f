#include "platform/pipe/pipe_exchange_loop.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "platform/pipe/pipe_exchange_state.h"

namespace platform::pipe {

PipeExchangeLoop::PipeExchangeLoop() : m_state(std::make_shared<State>()) {
  m_state->loop.AddPart(*m_state);
  m_state->loop.SetRawHandler(*m_state);
}

PipeExchangeLoop::~PipeExchangeLoop() { Stop(); }

bool PipeExchangeLoop::Start() {
  // A callback that begins another exchange finds its own loop running; it
  // must not wait for the thread lock, which a Stop joining it may hold.
  if (OnLoopThread()) return true;
  State& s = *m_state;
  // Running already: every question asks, so this takes no lock.
  if (s.open.load()) return true;
  std::lock_guard threadGuard(m_threadLock);
  {
    std::lock_guard guard(s.lock);
    if (s.stopping) return false;
    if (s.running) return true;
  }
  if (!s.loop.Open()) return false;
  {
    std::lock_guard guard(s.lock);
    s.running = true;
  }
  if (!s.loop.Start()) {
    std::lock_guard guard(s.lock);
    s.running = false;
    return false;
  }
  s.open.store(true);
  return true;
}

void PipeExchangeLoop::Stop() {
  std::lock_guard threadGuard(m_threadLock);
  State& s = *m_state;
  {
    std::lock_guard guard(s.lock);
    s.stopping = true;
    s.open.store(false);
  }
  s.loop.Stop();
  // Exchanges handed in while the loop was leaving still get their end,
  // and so do those that reactors await: the reactor closes their
  // descriptors when it next looks. A callback running on a reactor now is
  // waited for, so that none runs after Stop.
  std::vector<std::unique_ptr<State::Exchange>> left;
  std::map<std::string, std::vector<State::Kept>, std::less<>> kept;
  {
    std::unique_lock guard(s.lock);
    s.running = false;
    kept.swap(s.kept);
    left.swap(s.incoming);
    for (auto& exchange : s.ClaimOnReactorsLocked(0)) left.push_back(std::move(exchange));
    // The reactors' kept connections: each ends on its reactor once hung up.
    s.HangUpLinesLocked();
    s.stopWaiting.store(true);
    const int own = State::t_reactorCallbackOf == &s ? 1 : 0;
    s.reactorCallsDone.wait(guard, [&s, own] { return s.reactorCalls.load() == own; });
  }
  kept.clear();  // closes them, before the exchanges' callbacks run
  for (auto& exchange : left) {
    State::CloseConnection(exchange->fd);
    State::EndAll(*exchange, PipeResult::Cancelled, exchange->stage);
  }
}

bool PipeExchangeLoop::OnLoopThread() const { return m_state->loop.IsCurrent(); }

void PipeExchangeLoop::Begin(std::wstring_view name, std::string request, const ExchangeOptions& options,
                             ExchangeDone done) {
  auto exchange = std::make_unique<State::Exchange>();
  exchange->request = std::move(request);
  State::BeginOne(m_state, name, std::move(exchange), options, std::move(done));
}

void PipeExchangeLoop::Begin(std::wstring_view name, std::shared_ptr<const std::string> request,
                             const ExchangeOptions& options, ExchangeDone done) {
  auto exchange = std::make_unique<State::Exchange>();
  exchange->shared = std::move(request);
  State::BeginOne(m_state, name, std::move(exchange), options, std::move(done));
}

void PipeExchangeLoop::BeginTogether(std::wstring_view name, std::vector<std::string> requests,
                                     const ExchangeOptions& options, std::vector<ExchangeDone> done) {
  const std::vector<std::string_view> views(requests.begin(), requests.end());
  BeginTogether(name, std::span<const std::string_view>(views), options, std::span<ExchangeDone>(done));
}

void PipeExchangeLoop::BeginTogether(std::wstring_view name, std::span<const std::string_view> requests,
                                     const ExchangeOptions& options, std::span<ExchangeDone> done) {
  if (requests.empty() || requests.size() != done.size()) {
    for (ExchangeDone& each : done) each(PipeResult::IoError, ExchangeStage::Connect, {});
    return;
  }
  if (requests.size() == 1) return Begin(name, std::string(requests.front()), options, std::move(done.front()));
  auto exchange = std::make_unique<State::Exchange>();
  exchange->options = options;
  exchange->options.keepConnection = true;
  exchange->done = std::move(done.front());
  exchange->then.assign(std::make_move_iterator(done.begin() + 1), std::make_move_iterator(done.end()));
  std::size_t total = 0;
  for (std::string_view request : requests) total += request.size();
  if (std::any_of(requests.begin(), requests.end(),
                  [](std::string_view request) { return request.size() > kMaxFrameLength; })) {
    State::EndAll(*exchange, PipeResult::TooLarge, ExchangeStage::Connect);
    return;
  }
  // One write: the first frame's header, then its request and every later
  // frame, header and request, behind it.
  exchange->header = EncodeFrameHeader(static_cast<std::uint32_t>(requests.front().size()));
  exchange->request.reserve(total + (requests.size() - 1) * kFrameHeaderSize);
  exchange->request.append(requests.front());
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const auto header = EncodeFrameHeader(static_cast<std::uint32_t>(requests[i].size()));
    exchange->request.append(header.data(), header.size());
    exchange->request.append(requests[i]);
  }
  State::Carry(m_state, name, std::move(exchange));
}

void PipeExchangeLoop::RunAt(std::chrono::steady_clock::time_point when, std::function<void()> task) {
  State& s = *m_state;
  {
    std::lock_guard guard(s.lock);
    if (!s.running || s.stopping) return;
  }
  s.loop.RunAt(when, std::move(task));
}

void PipeExchangeLoop::CancelAll() {
  State& s = *m_state;
  std::lock_guard guard(s.lock);
  s.cancelBefore = s.nextId.load();
  // Those that reactors await end on the loop's thread, as the others do.
  for (auto& exchange : s.ClaimOnReactorsLocked(s.cancelBefore)) s.incoming.push_back(std::move(exchange));
  if (s.running) s.Wake();
}

}  // namespace platform::pipe
