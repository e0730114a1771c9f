#include "platform/netfilter/relay_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/stage_times.h"
#include "platform/netfilter/conntrack.h"
#include "platform/process/malloc_arenas.h"

namespace platform::netfilter {
namespace {

constexpr auto kMaxWait = std::chrono::milliseconds(1000);
// After a burst, how long a loop with nothing to do waits before it counts
// as quiet and gives its spare memory back: soon enough that a burst's peak
// does not stay resident while the machine idles, long enough that a loop
// under load never gets there between two requests.
constexpr auto kQuietAfter = std::chrono::milliseconds(100);
// How long accepting pauses when the process is out of descriptors; the
// pending connections stay in the listen queue meanwhile.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How many times a round takes the tasks that its tasks posted.
constexpr int kDrainPasses = 4;
// Connections one listener's wake-up accepts at most (see AcceptAll).
constexpr std::size_t kMaxAcceptsPerWake = 32;
// Held refusals whose holds end this soon after the one due are reset with
// it: one wake-up for a storm's worth, not one for each.
constexpr std::chrono::milliseconds kHeldTogether{20};

// The loop whose thread this is, so that a post from its own thread needs
// no wake-up.
thread_local RelayLoop* t_currentLoop = nullptr;

}  // namespace

std::atomic<std::size_t>& UserShares::CountOf(std::uint32_t uid) {
  std::atomic<Count*>& hint = m_hints[uid % kHints];
  if (Count* known = hint.load(std::memory_order_acquire); known != nullptr && known->uid == uid) {
    return known->held;
  }
  Count* count = nullptr;
  {
    std::shared_lock lock(m_countsMutex);
    const auto it = m_counts.find(uid);
    if (it != m_counts.end()) count = &it->second;
  }
  if (count == nullptr) {
    std::unique_lock lock(m_countsMutex);
    count = &m_counts.try_emplace(uid, uid).first->second;
  }
  hint.store(count, std::memory_order_release);
  return count->held;
}

bool UserShares::Admit(std::uint32_t uid) {
  std::atomic<std::size_t>& count = CountOf(uid);
  if (m_limit == 0) {
    count.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // A step that would pass the limit is never taken, so no other loop
  // ever sees the count above it, even for a moment.
  std::size_t held = count.load(std::memory_order_relaxed);
  do {
    if (held >= m_limit) return false;
  } while (!count.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

std::size_t UserShares::NoteRefusal(std::uint32_t uid, std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_refusalsMutex);
  Refusals& refusals = m_refusals[uid];
  ++refusals.unreported;
  if (refusals.reported && now - refusals.lastReport < kRefusalReportEvery) return 0;
  refusals.reported = true;
  refusals.lastReport = now;
  return std::exchange(refusals.unreported, 0);
}

void UserShares::Release(std::uint32_t uid) {
  std::atomic<std::size_t>& count = CountOf(uid);
  // Never below zero: a release with nothing admitted changes nothing.
  std::size_t held = count.load(std::memory_order_relaxed);
  while (held != 0 && !count.compare_exchange_weak(held, held - 1, std::memory_order_relaxed)) {
  }
}

RelayLoop::RelayLoop(RelayHandler& handler, const RelayOptions& options, RelayShared& shared, LoopCounters& counters)
    : m_handler(handler),
      m_options(options),
      m_shared(shared),
      m_counters(counters),
      m_readBuffers(options.chunk_size, options.spare_buffers) {
  m_readBuffers.CountInto(&m_counters.spare_buffers, &m_counters.spare_buffers_peak);
}

RelayLoop::~RelayLoop() {
  Stop();
}

bool RelayLoop::Init(std::string* error) {
  std::string why;
  if (!m_loop.Open(&why)) {
    if (error != nullptr) *error = "epoll: " + why;
    return false;
  }
  m_loop.CountWakeupsInto(&m_counters.wakeups);
  m_loop.SetSliceLength(m_options.round_slice);
  m_loop.AddPart(*this);
  return true;
}

bool RelayLoop::AddListener(platform::UniqueFd listener, const Endpoint& local, std::string* error) {
  const std::uint64_t tag = (static_cast<std::uint64_t>(m_listeners.size()) << 2) | kListenerToken;
  const platform::EventLoop::IoId io = m_loop.AddIo(listener.Get(), EPOLLIN, *this, tag);
  if (io == 0) {
    if (error != nullptr) *error = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  m_listeners.push_back(Listener{std::move(listener), local, io});
  return true;
}

bool RelayLoop::Start(std::string* error) {
  std::string why;
  if (m_loop.Start(&why)) return true;
  if (error != nullptr) *error = "cannot start a relay thread: " + why;
  return false;
}

void RelayLoop::Stop() {
  if (m_loop.Running()) m_stopping = true;
  // Also joins a loop whose thread ended by itself (epoll failing).
  m_loop.Stop();
}

void RelayLoop::Post(RelayTask task) {
  if (t_currentLoop == this) {
    // Taken before the loop waits again: no wake-up written. While the
    // loop runs its tasks it takes this one in the same round, without a
    // wait in between. Behind another thread's task it goes into the inbox
    // after it; else on the loop's own list, which runs first.
    if (m_inbox.HasTasks()) {
      m_inbox.PutOwn(std::move(task));
    } else {
      m_own.push_back(std::move(task));
    }
    if (!m_draining) m_loop.Wake();
    return;
  }
  if (m_inbox.Put(std::move(task))) m_loop.Wake();
}

void RelayLoop::PostAll(std::vector<RelayTask>& tasks) {
  if (m_inbox.PutAll(tasks)) m_loop.Wake();
}

bool RelayLoop::IsCurrent() const { return t_currentLoop == this; }

RelayLoop* RelayLoop::Current() { return t_currentLoop; }

platform::EventLoop::IoId RelayLoop::Watch(int fd, std::uint64_t id, RelayConnection::Side side) {
  // Edge-triggered: a connection remembers readiness itself and may leave a
  // readable socket unread while its direction is held back.
  // Urgent data is watched for only because a read stops short at its mark
  // (see RelayConnection::PumpLane).
  const std::uint32_t events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
  const std::uint64_t tag = (id << 2) | (side == RelayConnection::Side::kClient ? kClientToken : kUpstreamToken);
  return m_loop.AddIo(fd, events, *this, tag);
}

void RelayLoop::MoveDeadline(std::uint64_t id, Clock::time_point from, Clock::time_point to) {
  platform::MoveDeadline(m_deadlines, id, from, to);
  m_counters.deadlines.store(m_deadlines.size(), std::memory_order_relaxed);
}

void RelayLoop::AskOwner(OwnerQuery query) {
  if (m_shared.owner_lookup == nullptr) return;
  // Mostly another loop's guesses held the finder for a moment: free again
  // by the round's end, the guesses cost no hand-off to the thread.
  if (query.known && !query.guessed && IsCurrent()) {
    m_ownerRetries.push_back(std::move(query));
    return;
  }
  m_shared.owner_lookup->Ask(std::move(query));
}

void RelayLoop::RetryOwners() {
  if (m_ownerRetries.empty()) return;
  m_ownerRetrying.swap(m_ownerRetries);
  // What the owners found post is taken after them (OnRound): no wake-up.
  m_draining = true;
  for (OwnerQuery& query : m_ownerRetrying) {
    // Reset meanwhile: nobody waits for the answer.
    if (!m_connections.contains(query.id)) continue;
    if (auto owner = OwnerAtOnce(query)) {
      WithConnection(query.id, [&](RelayConnection& c) { c.OwnerFound(std::move(owner)); });
    } else if (m_shared.owner_lookup != nullptr) {
      m_shared.owner_lookup->Ask(std::move(query));
    }
    ServeSlice();
  }
  m_draining = false;
  m_ownerRetrying.clear();
}

std::optional<SocketOwner> RelayLoop::OwnerAtOnce(OwnerQuery& query) {
  if (m_shared.owner_lookup == nullptr) return std::nullopt;
  return m_shared.owner_lookup->AnswerAtOnce(query);
}

bool RelayLoop::HoldRefused(platform::UniqueFd& client, const ConntrackTuple& tuple) {
  if (m_stopping || m_options.refusal_hold <= std::chrono::milliseconds::zero() ||
      m_held.size() >= m_options.held_refusals) {
    return false;
  }
  m_held.push_back(HeldRefusal{Clock::now() + m_options.refusal_hold, std::move(client), tuple});
  return true;
}

void RelayLoop::ResetHeldRefusals(Clock::time_point by) {
  while (!m_held.empty() && m_held.front().until <= by) {
    HeldRefusal& held = m_held.front();
    // As a relayed connection's reset (RelayConnection::Finish): the reset
    // first, translated on its way out, then the entry.
    ResetNow(held.client.Get());
    held.client.Reset();
    ForgetTrackedConnection(held.tuple, TupleSide::kReply);
    m_held.pop_front();
    m_shared.resets++;
  }
}

void RelayLoop::NoteOwnerClosed(std::uint32_t uid, pid_t pid, int fd, std::uint64_t inode, bool programEnded) {
  if (m_shared.owner_lookup != nullptr) m_shared.owner_lookup->NoteClosed(uid, pid, fd, inode, programEnded);
}

ReadBuffer RelayLoop::TakeChunkBuffer() {
  m_readSinceQuiet = true;
  return m_readBuffers.Take();
}

void RelayLoop::ReleaseSpareMemory() {
  m_readBuffers.ReleaseKept();
  // Queues and tables grown for the burst keep their largest size unless
  // they are given back too; what each is for comes back with the next
  // burst.
  if (m_running.empty()) std::vector<RelayTask>().swap(m_running);
  if (m_roundEvents.empty()) std::vector<RoundEvent>().swap(m_roundEvents);
  if (m_ownRunning.empty()) std::vector<RelayTask>().swap(m_ownRunning);
  if (m_sliceTasks.empty()) std::vector<RelayTask>().swap(m_sliceTasks);
  std::vector<RelayTask>().swap(m_sliceTaken);
  if (m_ownerRetries.empty()) std::vector<OwnerQuery>().swap(m_ownerRetries);
  std::vector<std::uint64_t>().swap(m_adopting);
  std::vector<SockDiagQuestion>().swap(m_adoptingQuestions);
  std::vector<std::optional<SocketOwner>>().swap(m_adoptingAnswers);
  std::vector<OwnerQuery>().swap(m_ownerRetrying);
  if (m_own.empty()) std::vector<RelayTask>().swap(m_own);
  if (m_held.empty()) std::deque<HeldRefusal>().swap(m_held);
  m_inbox.ReleaseSpare();
  m_connections.rehash(0);
  // glibc gives back only the top of an arena by itself, so after a burst
  // each loop's arena would keep its peak resident for good.
  platform::process::GiveBackFreeMemory();
}

void RelayLoop::Log(std::string_view text) const {
  if (m_options.log) {
    m_options.log(text);
  } else {
    syslog(LOG_WARNING, "relay: %.*s", static_cast<int>(text.size()), text.data());
  }
}

void RelayLoop::OnLoopStart() { t_currentLoop = this; }

void RelayLoop::OnIo(std::uint64_t tag, std::uint32_t events) {
  if (m_stopping) return;
  const std::uint64_t kind = tag & 3;
  const std::uint64_t value = tag >> 2;
  if (kind == kListenerToken) {
    if (value >= m_listeners.size()) return;
    if (m_servingEvents) {
      PlaceInRound(RoundEvent{value, events, kNoUser, 0, 0, RelayConnection::Side::kClient,
                              RoundEvent::What::kListener});
    } else {
      AcceptAll(m_listeners[value]);
    }
    return;
  }
  const auto side = kind == kClientToken ? RelayConnection::Side::kClient : RelayConnection::Side::kUpstream;
  const auto it = m_connections.find(value);
  if (it == m_connections.end()) return;
  const RoundEvent event{value, events, it->second->uid(), 0, static_cast<std::uint32_t>(m_roundEvents.size()), side};
  if (m_servingEvents) {
    PlaceInRound(event);
  } else {
    // Handled when the round's reports are in, in the users' turns.
    m_roundEvents.push_back(event);
  }
}

void RelayLoop::HandleRoundEvents() {
  if (m_roundEvents.empty()) return;
  // One user's burst makes most of a busy round's events; served in the
  // order reported, another user's step would wait for all of them, on a
  // loaded machine a round at a time. So each user's first event of the
  // round goes first, then each one's second, and so on; and what turns
  // ready while the round runs takes its turn in it (TakeSlice).
  TakeTurns();
  // What the events post is taken after them (OnRound): no wake-up.
  m_draining = true;
  m_servingEvents = true;
  m_sliceTakes = 0;
  for (m_nextEvent = 0; m_nextEvent < m_roundEvents.size() && !m_stopping;) {
    // A copy: a slice may add to the round's events.
    const RoundEvent event = m_roundEvents[m_nextEvent++];
    ServeRoundEvent(event);
    TakeSlice();
  }
  m_servingEvents = false;
  // A stopping loop still runs the tasks the round took, in their order, as
  // it runs every queued one (OnStopping).
  for (; m_nextEvent < m_roundEvents.size(); ++m_nextEvent) {
    if (m_roundEvents[m_nextEvent].what == RoundEvent::What::kTask) RunTask(m_sliceTasks[m_roundEvents[m_nextEvent].id]);
  }
  m_draining = false;
  m_roundEvents.clear();
  m_sliceTasks.clear();
}

void RelayLoop::ServeRoundEvent(const RoundEvent& event) {
  switch (event.what) {
    case RoundEvent::What::kConnection:
      WithConnection(event.id, [&](RelayConnection& c) { c.HandleEvent(event.side, event.events); });
      return;
    case RoundEvent::What::kListener:
      AcceptAll(m_listeners[event.id]);
      return;
    case RoundEvent::What::kTask:
      RunTask(m_sliceTasks[event.id]);
      return;
  }
}

void RelayLoop::TakeTurns() {
  m_roundUsers.clear();
  for (RoundEvent& event : m_roundEvents) event.turn = NextTurn(event.uid);
  if (m_roundUsers.size() < 2) return;
  std::sort(m_roundEvents.begin(), m_roundEvents.end(), InTurnOrder);
}

bool RelayLoop::InTurnOrder(const RoundEvent& a, const RoundEvent& b) {
  return a.turn != b.turn ? a.turn < b.turn : a.order < b.order;
}

std::uint32_t RelayLoop::NextTurn(std::uint32_t uid) {
  auto user =
      std::find_if(m_roundUsers.begin(), m_roundUsers.end(), [&](const auto& seen) { return seen.first == uid; });
  if (user == m_roundUsers.end()) {
    if (m_roundUsers.size() == kMaxTurnUsers) return 0;
    user = m_roundUsers.insert(user, {uid, 0});
  }
  return user->second++;
}

void RelayLoop::TakeSlice() {
  if (m_stopping || !m_loop.SliceDue()) return;
  const bool take = m_sliceTakes < kMaxSliceTakes;
  // Tasks first: a task posted by an event served earlier in the round goes
  // before its connection's next event, as it would across rounds.
  if (take) {
    ++m_sliceTakes;
    TakeTasks();
  }
  m_loop.ServeDueSlice(take);
  if (!std::exchange(m_placed, false)) return;
  // A user with few events this round goes before the busy one's rest.
  std::sort(m_roundEvents.begin() + static_cast<std::ptrdiff_t>(m_nextEvent), m_roundEvents.end(), InTurnOrder);
}

void RelayLoop::TakeRoundTasks() {
  if (m_own.empty() && !m_inbox.HasTasks()) return;
  const auto reported = static_cast<std::ptrdiff_t>(m_roundEvents.size());
  TakeTasks();
  // Each before its user's events of the round, in the posts' order.
  std::rotate(m_roundEvents.begin(), m_roundEvents.begin() + reported, m_roundEvents.end());
  for (std::size_t i = 0; i < m_roundEvents.size(); ++i) m_roundEvents[i].order = static_cast<std::uint32_t>(i);
}

void RelayLoop::TakeTasks() {
  const auto place = [this](RelayTask& task) {
    const auto it = m_connections.find(task.id);
    const std::uint32_t uid = it == m_connections.end() ? kNoUser : it->second->uid();
    m_sliceTasks.push_back(std::move(task));
    const RoundEvent event{m_sliceTasks.size() - 1, 0, uid, 0, 0, RelayConnection::Side::kClient,
                           RoundEvent::What::kTask};
    if (m_servingEvents) {
      PlaceInRound(event);
    } else {
      m_roundEvents.push_back(event);
    }
  };
  // In the posts' order: the loop's own list before the inbox (DrainTasks).
  for (RelayTask& task : m_own) place(task);
  m_own.clear();
  m_inbox.TakeAll(m_sliceTaken);
  for (RelayTask& task : m_sliceTaken) place(task);
  m_sliceTaken.clear();
}

void RelayLoop::PlaceInRound(RoundEvent event) {
  if (event.what != RoundEvent::What::kTask) {
    for (std::size_t i = m_nextEvent; i < m_roundEvents.size(); ++i) {
      RoundEvent& waiting = m_roundEvents[i];
      if (waiting.id == event.id && waiting.what == event.what && waiting.side == event.side) {
        waiting.events |= event.events;
        return;
      }
    }
  }
  event.turn = NextTurn(event.uid);
  // After every event of the round so far: the vector only grows while it
  // is served.
  event.order = static_cast<std::uint32_t>(m_roundEvents.size());
  m_roundEvents.push_back(event);
  m_placed = true;
}

void RelayLoop::OnRound(bool idle) {
  const bool few = m_connections.size() <= m_options.answer_poll_connections;
  m_loop.SetAnswerPoll(few ? m_options.answer_poll : Clock::duration::zero());
  // A wait that ran out with nothing to do after a burst: the loop is
  // quiet.
  if (idle && m_readSinceQuiet) {
    m_readSinceQuiet = false;
    ReleaseSpareMemory();
  }
  // What other threads posted (an owner found, a decision) takes its
  // user's turns, before the user's events of the round: a user's next step
  // must wait neither for every connection of another user's burst to be
  // served first, nor for every task the burst queued.
  TakeRoundTasks();
  HandleRoundEvents();
  RetryOwners();
  // And what the events posted, in the same round.
  DrainTasks();
  RunDueTimers();
  if (m_listenersPaused && Clock::now() >= m_listenersPausedUntil) PauseListeners(false);
}

RelayLoop::Clock::time_point RelayLoop::NextDue() {
  // From the loop's latest clock reading: a bound of this length may come
  // a little early, which costs no more than a round that finds nothing.
  auto next = m_loop.RecentNow() + (m_readSinceQuiet ? kQuietAfter : kMaxWait);
  if (!m_deadlines.empty() && m_deadlines.begin()->first < next) next = m_deadlines.begin()->first;
  if (m_listenersPaused && m_listenersPausedUntil < next) next = m_listenersPausedUntil;
  if (!m_held.empty() && m_held.front().until < next) next = m_held.front().until;
  return next;
}

void RelayLoop::OnStopping() {
  m_stopping = true;
  m_ownerRetries.clear();
  // Resolutions still queued go first, so that every connection's OnClosed
  // is called.
  DrainTasks();
  ResetHeldRefusals(Clock::time_point::max());
  std::vector<std::uint64_t> ids;
  ids.reserve(m_connections.size());
  for (const auto& [id, connection] : m_connections) ids.push_back(id);
  for (std::uint64_t id : ids) {
    WithConnection(id, [](RelayConnection& c) { c.Fail(CloseReason::kRelayStopped); });
  }
  // The loop then ends the watches left, so that what a watcher's end still
  // asks of a connection finds it closed.
}

void RelayLoop::OnStopped() {
  DrainTasks();
  t_currentLoop = nullptr;
}

void RelayLoop::PauseListeners(bool paused) {
  m_listenersPaused = paused;
  for (const Listener& listener : m_listeners) m_loop.ModifyIo(listener.io, paused ? 0u : std::uint32_t{EPOLLIN});
}

void RelayLoop::AcceptAll(const Listener& listener) {
  // A bounded batch per wake-up: the listener is level-triggered, so what
  // is left comes in the next round, after the answers, tasks and other
  // connections' events that wait on this loop. A user whose connections
  // are reset past its share reconnects at once, and would otherwise keep
  // the loop accepting while another user's connection waits for its owner.
  m_adopting.clear();
  m_adoptingQuestions.clear();
  for (std::size_t taken = 0; taken < kMaxAcceptsPerWake && !m_stopping; ++taken) {
    sockaddr_storage peer_address{};
    socklen_t peer_length = sizeof peer_address;
    UniqueFd accepted(accept4(listener.fd.Get(), reinterpret_cast<sockaddr*>(&peer_address), &peer_length,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!accepted) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Log(std::string("accept: ") + std::strerror(errno) + "; pausing");
        m_listenersPausedUntil = Clock::now() + kAcceptPause;
        PauseListeners(true);
      }
      break;
    }
    m_shared.accepted++;
    const Endpoint peer =
        Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&peer_address), peer_length).value_or(Endpoint{});
    // Counted before the check: the loops accept at once, and together they
    // never pass the limit.
    if (m_shared.active.fetch_add(1) >= m_options.max_connections) {
      m_shared.active--;
      Log("too many connections; resetting a new one");
      // Reset, and its tracked entry goes after it, as a relayed
      // connection's does (RelayConnection::ForgetTrackedConnections).
      ResetNow(accepted.Get());
      accepted.Reset();
      if (!peer.empty()) ForgetTrackedConnection(ConntrackTuple{listener.local, peer}, TupleSide::kReply);
      m_shared.resets++;
      continue;
    }
    const int fd = accepted.Release();
    // From its accept on, the socket aborts if the process dies (see
    // RelayConnection): it took SO_LINGER {1, 0} over from the listener.
    Adopt(NextId(), fd, peer, listener.local);
  }
  BeginAdopted();
}

void RelayLoop::BeginAdopted() {
  if (m_adopting.empty()) return;
  // The uids of the batch's sockets in one netlink exchange, where each
  // connection's own would cost two calls.
  m_adoptingAnswers.resize(m_adoptingQuestions.size());
  LookupSocketsBySockDiag(m_adoptingQuestions, m_adoptingAnswers);
  for (std::size_t i = 0; i < m_adopting.size(); ++i) {
    WithConnection(m_adopting[i], [&](RelayConnection& c) { c.Begin(std::move(m_adoptingAnswers[i])); });
    ServeSlice();
  }
  m_adopting.clear();
  m_adoptingQuestions.clear();
}

std::uint64_t RelayLoop::NextId() {
  const std::size_t count = m_shared.loops.size();
  if (m_nextId == 0) {
    for (std::size_t i = 0; i < count; ++i) {
      if (m_shared.loops[i] == this) m_nextId = i + 1;
    }
  }
  const std::uint64_t id = m_nextId;
  m_nextId += count;
  return id;
}

void RelayLoop::Adopt(std::uint64_t id, int fd, const Endpoint& peer, const Endpoint& local) {
  m_connections.emplace(id, std::make_unique<RelayConnection>(*this, id, fd, peer, local));
  if (m_stopping) {
    WithConnection(id, [](RelayConnection& c) { c.Fail(CloseReason::kRelayStopped); });
    return;
  }
  std::optional<Endpoint> destination;
  WithConnection(id, [&](RelayConnection& c) { destination = c.FindDestination(); });
  if (!destination) return;
  m_adopting.push_back(id);
  m_adoptingQuestions.push_back(SockDiagQuestion{peer, *destination});
}

void RelayLoop::RunDueTimers() {
  // The round's events and tasks read the clock after each one (SliceDue):
  // that reading serves here. A deadline that came since is met in the
  // next round, whose wait then ends at once.
  const auto now = m_loop.RecentNow();
  while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
    const auto due = *m_deadlines.begin();
    // The connection moves its deadline to the next one it needs, or drops
    // it; a deadline left in place would be taken again at once.
    WithConnection(due.second, [now](RelayConnection& c) { c.HandleDeadline(now); });
    if (!m_deadlines.empty() && *m_deadlines.begin() == due) m_deadlines.erase(m_deadlines.begin());
  }
  m_counters.deadlines.store(m_deadlines.size(), std::memory_order_relaxed);
  ResetHeldRefusals(now + kHeldTogether);
}

void RelayLoop::DrainTasks() {
  // What the tasks post for this loop runs in the same round (a decision's
  // end posts the chunk's release, say): another round would cost an
  // epoll_wait that mostly finds nothing. Bounded, so that a chain of
  // posts never keeps the loop from its descriptors.
  for (int pass = 0; pass < kDrainPasses; ++pass) {
    // Taken together, the own list before the inbox: the posts' order.
    m_ownRunning.swap(m_own);
    m_inbox.TakeAll(m_running);
    if (m_ownRunning.empty() && m_running.empty()) return;
    m_draining = true;
    for (RelayTask& task : m_ownRunning) {
      RunTask(task);
      ServeSlice();
    }
    for (RelayTask& task : m_running) {
      RunTask(task);
      ServeSlice();
    }
    m_draining = false;
    m_ownRunning.clear();
    m_running.clear();
  }
  if (m_inbox.HasTasks() || !m_own.empty()) m_loop.Wake();
}

void RelayLoop::RunTask(RelayTask& task) {
  const std::uint64_t id = task.id;
  switch (task.kind) {
    case RelayTask::Kind::kOwnerFound:
      WithConnection(id, [&](RelayConnection& c) { c.OwnerFound(std::move(task.owner)); });
      return;
    case RelayTask::Kind::kResolveConnect:
      WithConnection(id, [&](RelayConnection& c) { c.ResolveConnect(task.connect); });
      return;
    case RelayTask::Kind::kResolveData: {
      // The clock is read only while stage times are kept (a task posted
      // without them has no start), and once for both of their stages.
      const Clock::time_point now = task.when != Clock::time_point{} ? Clock::now() : Clock::time_point{};
      if (now != Clock::time_point{}) platform::StageTimes::Record(platform::Stage::kResolveHandoff, task.when, now);
      WithConnection(id, [&](RelayConnection& c) { c.ResolveData(task.direction, std::move(task.chunk), now); });
      return;
    }
    case RelayTask::Kind::kReset:
      WithConnection(id, [](RelayConnection& c) { c.Fail(CloseReason::kReset); });
      return;
    case RelayTask::Kind::kSend:
      WithConnection(id, [&](RelayConnection& c) { c.Send(task.direction, std::move(task.bytes)); });
      return;
    case RelayTask::Kind::kShutdownWrite:
      WithConnection(id, [&](RelayConnection& c) { c.ShutdownWrite(task.direction); });
      return;
    case RelayTask::Kind::kCall:
      WithConnection(id, [&](RelayConnection& c) { c.RunCall(task.call); });
      return;
    case RelayTask::Kind::kTimer:
      WithConnection(id, [&](RelayConnection& c) { c.SetHandlerTimer(task.when); });
      return;
  }
}

}  // namespace platform::netfilter
