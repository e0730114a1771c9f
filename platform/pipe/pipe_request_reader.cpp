#include "platform/pipe/pipe_request_reader.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/pipe/pipe_frame_read.h"
#include "platform/sync/event.h"

namespace platform::pipe {
namespace {

int EventFd(const Event* event) { return event != nullptr && event->IsValid() ? event->PollFd() : -1; }

// The keys of the reader's descriptors in its loop: those every wait
// watches, then the connections, each under a key of its own (never used
// again, so a wake-up for a connection that has gone since finds nothing).
constexpr std::uint64_t kListenKey = 1;
constexpr std::uint64_t kStopKey = 2;
constexpr std::uint64_t kListenerStopKey = 3;
constexpr std::uint64_t kTimerKey = 5;
constexpr std::uint64_t kFirstConnectionKey = 16;
// The keys one round usually reports at most; more only grow the list.
constexpr std::size_t kKeysPerRound = 64;

std::atomic<std::uint64_t> g_nextReaderId{1};
// Shared by every reader, so that a connection given back to a reader other
// than its own never passes for one of that reader's.
std::atomic<std::uint64_t> g_nextConnectionKey{kFirstConnectionKey};
// The reader whose Next this thread called last (0: none).
thread_local std::uint64_t t_nextCaller = 0;

bool Watch(EventLoop& loop, int fd, std::uint64_t key, std::uint32_t events = EPOLLIN) {
  return loop.AddRawIo(fd, events, key) || errno == EEXIST;
}

std::chrono::steady_clock::time_point DueIn(DWORD ms) {
  if (ms == INFINITE) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

ConnectionReturn::ConnectionReturn() = default;

void ConnectionReturn::GiveBack(PipeConnection connection) {
  std::lock_guard guard(m_lock);
  if (m_closed || !connection.IsOpen()) return;  // closed as it goes out of scope
  m_reader->TakeBack(std::move(connection));
}

PipeRequestReader::PipeRequestReader(PipeListener& listener, const RequestReaderOptions& options)
    : m_listener(listener),
      m_options(options),
      m_timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      m_id(g_nextReaderId++),
      m_returns(std::make_shared<ConnectionReturn>()) {
  m_reported.reserve(kKeysPerRound);
  m_loop.SetRawHandler(*this);
  m_open = m_timer && m_loop.Open();
  if (m_open) {
    Watch(m_loop, EventFd(&m_listener.m_stopEvent), kListenerStopKey);
    Watch(m_loop, m_timer.Get(), kTimerKey);
  }
  m_returns->m_reader = this;
}

PipeRequestReader::~PipeRequestReader() {
  std::vector<PipeConnection> left;
  ReadingList reading;
  std::lock_guard guard(m_returns->m_lock);
  m_returns->m_closed = true;
  m_returns->m_reader = nullptr;
  left.swap(m_returns->m_returned);
  reading.swap(m_reading);
  m_byKey.clear();
}

std::size_t PipeRequestReader::Reading() const {
  std::lock_guard guard(m_returns->m_lock);
  return m_reading.size();
}

std::uint64_t PipeRequestReader::Dropped() const {
  std::lock_guard guard(m_returns->m_lock);
  return m_dropped;
}

bool PipeRequestReader::Arm(const PendingRead& reading) {
  ReadWatch& watch = *reading.connection.m_watch;
  if (watch.added) return true;
  if (!m_open) return false;
  // Reported for each arrival of bytes (and the hang-up), whoever holds the
  // connection then; both calls report bytes already there at once.
  const std::uint32_t events = EPOLLIN | EPOLLET;
  const int fd = reading.connection.m_fd.Get();
  if (!m_loop.AddRawIo(fd, events, watch.key) && !(errno == EEXIST && m_loop.ModifyRawIo(fd, events, watch.key))) {
    return false;
  }
  watch.added = true;
  return true;
}

void PipeRequestReader::ArmTimer(Clock::time_point due) {
  if (due >= m_timerAt) return;
  const auto since = due.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
  spec.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  // A zero time would disarm it: a deadline that early has passed anyway.
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  if (::timerfd_settime(m_timer.Get(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0) m_timerAt = due;
}

void PipeRequestReader::Forget(ReadingList::iterator it) {
  m_byKey.erase(it->key);
  m_reading.erase(it);
}

PipeRequestReader::ReadingList::iterator PipeRequestReader::Keep(PipeConnection connection, bool kept) {
  if (m_options.maxConnections > 0 && m_reading.size() >= m_options.maxConnections) {
    // The oldest has had the longest to write and has not: it makes room
    // (unless a thread is reading it just now).
    const auto oldest = std::find_if(m_reading.begin(), m_reading.end(), [](const PendingRead& r) { return !r.inHand; });
    if (oldest != m_reading.end()) {
      if (!oldest->kept) ++m_dropped;
      Forget(oldest);
    }
  }
  const std::size_t max = connection.MaxMessageSize();
  const Clock::time_point due = DueIn(kept ? m_options.keptIdleMs : m_options.readDeadlineMs);
  if (!connection.m_watch) {
    connection.m_watch = std::make_shared<ReadWatch>();
    connection.m_watch->key = g_nextConnectionKey++;
  }
  const std::uint64_t key = connection.m_watch->key;
  m_reading.push_back(PendingRead{std::move(connection), FrameDecoder(max), due, kept, key});
  const auto it = std::prev(m_reading.end());
  m_byKey.emplace(it->key, it);
  ArmTimer(due);
  return it;
}

void PipeRequestReader::StartReading(PipeConnection connection, bool kept) {
  const auto it = Keep(std::move(connection), kept);
  // A client that wrote before it was accepted (or before its last answer
  // was given back) is served without another wait.
  if (ReadSome(*it) || !Arm(*it)) Forget(it);
}

bool PipeRequestReader::CameBack(const PipeConnection& connection) {
  return connection.m_watch && m_out.erase(connection.m_watch->key) > 0;
}

void PipeRequestReader::SendOut(const PipeConnection& connection) {
  if (m_out.size() >= m_outSweepAt) {
    std::erase_if(m_out, [](const auto& entry) { return entry.second.expired(); });
    m_outSweepAt = std::max<std::size_t>(64, 2 * m_out.size());
  }
  m_out.emplace(connection.m_watch->key, connection.m_watch);
}

void PipeRequestReader::TakeBack(PipeConnection connection) {
  // Another reader's connection is watched afresh here.
  if (!CameBack(connection)) connection.m_watch.reset();
  const ReadWatch* watch = connection.m_watch.get();
  // Bytes read ahead, bytes reported while it was out, or bytes a full read
  // may have left: none of them will be reported again.
  if (!connection.m_readAhead.empty() || (watch != nullptr && (watch->reported || watch->maybeMore))) {
    m_returns->m_returned.push_back(std::move(connection));
    // A thread that calls Next takes it at its next call; any other wakes
    // a waiting Next (or keeps the next wait from sleeping).
    if (t_nextCaller != m_id) m_loop.Wake();
    return;
  }
  // Still registered, or registered now; its deadline is on the timer; no
  // Next needs to wake for it.
  const auto it = Keep(std::move(connection), true);
  if (!Arm(*it)) Forget(it);
}

void PipeRequestReader::TakeReturned() {
  std::vector<PipeConnection> returned;
  returned.swap(m_returns->m_returned);
  for (PipeConnection& connection : returned) StartReading(std::move(connection), true);
}

bool PipeRequestReader::TakeReady(IncomingRequest& out) {
  const bool any = !m_ready.empty();
  if (any) {
    out = std::move(m_ready.front());
    m_ready.pop_front();
  }
  // With several threads the requests left are for the others to take: a
  // thread asleep in the loop is woken for them (with none there, the next
  // to look takes them, or the watch when this answer takes long).
  if (m_options.threads > 1 && !m_ready.empty() && m_waiterIn) m_loop.Wake();
  return any;
}

void PipeRequestReader::AcceptWaiting() {
  for (;;) {
    PipeConnection connection;
    if (m_listener.TryAccept(connection) != PipeResult::Ok) break;
    StartReading(std::move(connection), false);
  }
  // Armed for one wake-up at a time, so that one client wakes one thread.
  m_loop.ModifyRawIo(m_watchedListenFd, EPOLLIN | EPOLLONESHOT, kListenKey);
}

bool PipeRequestReader::ReadSome(PendingRead& reading) {
  int err = 0;
  ReadWatch& watch = *reading.connection.m_watch;
  watch.reported = false;
  return Settle(reading, detail::ReadFrame(reading.connection.m_fd.Get(), reading.decoder, err,
                                           &reading.connection.m_readAhead, &watch.maybeMore));
}

void PipeRequestReader::ReadWoken(ReadingList::iterator it, std::unique_lock<std::mutex>& guard) {
  ReadWatch& watch = *it->connection.m_watch;
  if (it->inHand) {
    // Another thread reads it now: it reads again for these bytes.
    watch.reported = true;
    return;
  }
  // The connection is read without the lock, so that the others' answers
  // and waits go on meanwhile; bytes reported during the read may have come
  // after its last look, so it looks again for them.
  it->inHand = true;
  detail::FrameRead read;
  do {
    watch.reported = false;
    guard.unlock();
    int err = 0;
    read = detail::ReadFrame(it->connection.m_fd.Get(), it->decoder, err, &it->connection.m_readAhead,
                             &watch.maybeMore);
    guard.lock();
  } while (read == detail::FrameRead::More && watch.reported);
  it->inHand = false;
  if (Settle(*it, read)) {
    Forget(it);
    return;
  }
  // A deadline that passed while it was in hand rings at once.
  ArmTimer(it->due);
}

bool PipeRequestReader::Settle(PendingRead& reading, detail::FrameRead read) {
  switch (read) {
    case detail::FrameRead::More:
      if (reading.kept && reading.decoder.Started()) {
        // Its next request has begun: from here it has the read deadline.
        reading.kept = false;
        reading.due = DueIn(m_options.readDeadlineMs);
        ArmTimer(reading.due);
      }
      return false;
    case detail::FrameRead::Closed:
      // A kept connection that hangs up between requests is done, not
      // dropped.
      if (!(reading.kept && !reading.decoder.Started())) ++m_dropped;
      return true;
    case detail::FrameRead::Failed:
      // Hung up or failed before the request was whole.
      ++m_dropped;
      return true;
    case detail::FrameRead::Whole: break;
  }
  if (reading.decoder.state() == FrameDecoder::State::TooLarge) {
    ++m_dropped;
    return true;
  }
  SendOut(reading.connection);
  m_ready.push_back(IncomingRequest{std::move(reading.connection), reading.decoder.TakeMessage()});
  return true;
}

void PipeRequestReader::OnTimer() {
  std::uint64_t rang = 0;
  // Another thread woken by the same ring may have set it again already.
  if (::read(m_timer.Get(), &rang, sizeof(rang)) != static_cast<ssize_t>(sizeof(rang))) return;
  m_timerAt = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  Clock::time_point earliest = Clock::time_point::max();
  for (auto it = m_reading.begin(); it != m_reading.end();) {
    if (it->due > now || it->inHand) {
      earliest = std::min(earliest, it->due);
      ++it;
      continue;
    }
    // What arrived in time but was not read yet still counts.
    if (!ReadSome(*it) && !it->kept) ++m_dropped;
    const auto gone = it++;
    Forget(gone);
  }
  ArmTimer(earliest);
}

void PipeRequestReader::OnIo(std::uint64_t key, std::uint32_t) { m_reported.push_back(key); }

PipeResult PipeRequestReader::Dispatch(const std::vector<std::uint64_t>& keys, std::unique_lock<std::mutex>& guard) {
  bool accept = false;
  bool timer = false;
  // Readers first, so that requests already whole keep their place ahead
  // of new clients'. Connections given back are taken by Next itself.
  for (const std::uint64_t key : keys) {
    if (key == kStopKey || key == kListenerStopKey) return PipeResult::Cancelled;
    if (key == kListenKey) {
      accept = true;
      continue;
    }
    if (key == kTimerKey) {
      timer = true;
      continue;
    }
    const auto found = m_byKey.find(key);
    if (found != m_byKey.end()) {
      ReadWoken(found->second, guard);
      continue;
    }
    // Out being answered: read at its give-back. Else gone since.
    const auto out = m_out.find(key);
    if (out == m_out.end()) continue;
    if (const std::shared_ptr<ReadWatch> watch = out->second.lock()) watch->reported = true;
  }
  if (accept) AcceptWaiting();
  if (timer) OnTimer();
  return PipeResult::Ok;
}

PipeResult PipeRequestReader::WatchListenerAndStop(const Event* stop) {
  int listenFd;
  {
    std::lock_guard<std::mutex> lock(m_listener.m_mutex);
    if (!m_listener.m_fd.Valid() || m_listener.m_stopping) return PipeResult::NotConnected;
    listenFd = m_listener.m_fd.Get();
  }
  if (listenFd != m_watchedListenFd) {
    if (!Watch(m_loop, listenFd, kListenKey, EPOLLIN | EPOLLONESHOT)) return PipeResult::IoError;
    m_watchedListenFd = listenFd;
  }
  // A stop already set is seen by the wait at once, with no look of its
  // own before it.
  const int stopFd = EventFd(stop);
  if (stopFd != m_watchedStop) {
    if (m_watchedStop >= 0) m_loop.RemoveRawIo(m_watchedStop);
    m_watchedStop = -1;
    if (stopFd >= 0) {
      if (!Watch(m_loop, stopFd, kStopKey)) return PipeResult::IoError;
      m_watchedStop = stopFd;
    }
  }
  return PipeResult::Ok;
}

void PipeRequestReader::CallUp() {
  if (m_standing <= m_callUps) return;
  ++m_callUps;
  m_calledUp.notify_one();
}

void PipeRequestReader::Handed() {
  if (m_options.threads <= 1) return;
  ++m_taken;
  m_takenAt = Clock::now();
  if (m_watchDeep) {
    m_watchDeep = false;
    m_watchWake.notify_one();
  } else if (!m_watchKept) {
    // The watch took over the waiting: this answer may be a slow one too,
    // so another keeps watch from now.
    CallUp();
  }
}

void PipeRequestReader::LeaveWaiting() {
  if (m_options.threads <= 1) return;
  // Nobody is answering for the waiting that was left: whoever looks next
  // takes it over at once, and a stop reaches each thread in turn.
  m_takenAt = Clock::time_point{};
  m_watchWake.notify_all();
  m_callUps = m_standing;
  m_calledUp.notify_all();
}

void PipeRequestReader::KeepWatch(std::unique_lock<std::mutex>& guard) {
  m_watchKept = true;
  for (;;) {
    const std::uint64_t seen = m_taken;
    if (m_watchDeep) {
      m_watchWake.wait(guard);
    } else {
      m_watchWake.wait_for(guard, kTakeOver);
    }
    if (!m_waiterIn && Clock::now() - m_takenAt >= kTakeOver) break;
    // Nothing taken for a whole round while a thread waits: no answer can
    // be holding anyone up until the next request is taken.
    if (m_taken == seen && m_waiterIn) m_watchDeep = true;
  }
  m_watchKept = false;
  m_watchDeep = false;
}

void PipeRequestReader::StandBy(std::unique_lock<std::mutex>& guard) {
  if (!m_watchKept) {
    KeepWatch(guard);
    return;
  }
  ++m_standing;
  m_calledUp.wait(guard, [this] { return m_callUps > 0; });
  --m_callUps;
  --m_standing;
}

PipeResult PipeRequestReader::Next(IncomingRequest& out, const Event* stop) {
  if (!m_open) return PipeResult::IoError;
  t_nextCaller = m_id;
  // This thread's copy of what its rounds reported: its reads let another
  // thread run the next round meanwhile.
  std::vector<std::uint64_t> reported;
  std::unique_lock guard(m_returns->m_lock);
  for (;;) {
    if (!m_returns->m_returned.empty()) TakeReturned();
    if (TakeReady(out)) {
      Handed();
      return PipeResult::Ok;
    }
    if (const PipeResult watched = WatchListenerAndStop(stop); watched != PipeResult::Ok) {
      LeaveWaiting();
      return watched;
    }
    if (m_waiterIn) {
      StandBy(guard);
      continue;
    }
    m_waiterIn = true;
    guard.unlock();
    const bool waited = m_loop.RunRound();
    guard.lock();
    m_waiterIn = false;
    reported.assign(m_reported.begin(), m_reported.end());
    m_reported.clear();
    if (!waited) {
      LeaveWaiting();
      return PipeResult::IoError;
    }
    if (Dispatch(reported, guard) == PipeResult::Cancelled) {
      LeaveWaiting();
      return PipeResult::Cancelled;
    }
  }
}

}  // namespace platform::pipe
