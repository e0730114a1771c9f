#include "platform/pipe/pipe_request_reader.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "platform/pipe/pipe_frame_read.h"
#include "platform/sync/event.h"

namespace platform::pipe {
namespace {

int EventFd(const Event* event) { return event != nullptr && event->IsValid() ? event->PollFd() : -1; }

// The epoll set's keys: the four descriptors every wait watches, then the
// connections, each under a key of its own (never used again, so a wake-up
// for a connection that has gone since finds nothing).
constexpr std::uint64_t kListenKey = 1;
constexpr std::uint64_t kStopKey = 2;
constexpr std::uint64_t kListenerStopKey = 3;
constexpr std::uint64_t kReturnedKey = 4;
constexpr std::uint64_t kFirstConnectionKey = 16;
constexpr int kEventsPerWait = 64;

bool Watch(int epoll, int fd, std::uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0 || errno == EEXIST;
}

}  // namespace

ConnectionReturn::ConnectionReturn() : m_ready(Event::Kind::Manual, false) {}

void ConnectionReturn::GiveBack(PipeConnection connection) {
  std::lock_guard guard(m_lock);
  if (m_closed || !connection.IsOpen()) return;  // closed as it goes out of scope
  m_reader->TakeBack(std::move(connection));
}

PipeRequestReader::PipeRequestReader(PipeListener& listener, const RequestReaderOptions& options)
    : m_listener(listener),
      m_options(options),
      m_nextKey(kFirstConnectionKey),
      m_epoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_returns(std::make_shared<ConnectionReturn>()) {
  if (m_epoll) {
    Watch(m_epoll.Get(), m_returns->m_ready.PollFd(), kReturnedKey);
    Watch(m_epoll.Get(), EventFd(&m_listener.m_stopEvent), kListenerStopKey);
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

bool PipeRequestReader::Arm(const PendingRead& reading, bool known) {
  if (!m_epoll) return false;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = reading.key;
  const int fd = reading.connection.m_fd.Get();
  // A connection given back is still in the set (disarmed by its last
  // wake-up) unless it was closed meanwhile; a new one is not.
  if (known && ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, fd, &event) == 0) return true;
  if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &event) == 0) return true;
  return errno == EEXIST && ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void PipeRequestReader::Forget(ReadingList::iterator it) {
  m_byKey.erase(it->key);
  m_reading.erase(it);
}

PipeRequestReader::ReadingList::iterator PipeRequestReader::Keep(PipeConnection connection, bool kept) {
  if (m_options.maxConnections > 0 && m_reading.size() >= m_options.maxConnections) {
    // The oldest has had the longest to write and has not: it makes room.
    if (!m_reading.front().kept) ++m_dropped;
    Forget(m_reading.begin());
  }
  const std::size_t max = connection.MaxMessageSize();
  const DWORD limit = kept ? m_options.keptIdleMs : m_options.readDeadlineMs;
  m_reading.push_back(PendingRead{std::move(connection), FrameDecoder(max), detail::Deadline(limit), kept, m_nextKey++});
  const auto it = std::prev(m_reading.end());
  m_byKey.emplace(it->key, it);
  return it;
}

void PipeRequestReader::StartReading(PipeConnection connection, bool kept) {
  const auto it = Keep(std::move(connection), kept);
  // A client that wrote before it was accepted (or before its last answer
  // was given back) is served without another wait.
  if (ReadSome(*it) || !Arm(*it, kept)) Forget(it);
}

void PipeRequestReader::TakeBack(PipeConnection connection) {
  if (!connection.m_readAhead.empty()) {
    // The event is set whenever the list holds any (both change under the
    // lock): only the first of a round's connections needs to wake the reader.
    const bool first = m_returns->m_returned.empty();
    m_returns->m_returned.push_back(std::move(connection));
    if (first) m_returns->m_ready.Set();
    return;
  }
  const auto it = Keep(std::move(connection), true);
  if (!Arm(*it, true)) {
    Forget(it);
    return;
  }
  // A Next that sleeps past this one's idle limit wakes to count it in,
  // once: until it has looked again, later ones are counted with it.
  if (std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.keptIdleMs) < m_wakeAt) {
    m_wakeAt = std::chrono::steady_clock::time_point::min();
    m_returns->m_ready.Set();
  }
}

void PipeRequestReader::TakeReturned() {
  std::vector<PipeConnection> returned;
  returned.swap(m_returns->m_returned);
  m_returns->m_ready.Reset();
  for (PipeConnection& connection : returned) StartReading(std::move(connection), true);
}

void PipeRequestReader::AcceptWaiting() {
  for (;;) {
    PipeConnection connection;
    if (m_listener.TryAccept(connection) != PipeResult::Ok) return;
    StartReading(std::move(connection), false);
  }
}

bool PipeRequestReader::ReadSome(PendingRead& reading) {
  int err = 0;
  switch (detail::ReadFrame(reading.connection.m_fd.Get(), reading.decoder, err, &reading.connection.m_readAhead)) {
    case detail::FrameRead::More:
      if (reading.kept && reading.decoder.Started()) {
        // Its next request has begun: from here it has the read deadline.
        reading.kept = false;
        reading.deadline = detail::Deadline(m_options.readDeadlineMs);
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
  m_ready.push_back(IncomingRequest{std::move(reading.connection), reading.decoder.TakeMessage()});
  return true;
}

void PipeRequestReader::DropExpired() {
  for (auto it = m_reading.begin(); it != m_reading.end();) {
    if (!it->deadline.Passed()) {
      ++it;
      continue;
    }
    // What arrived in time but was not read yet still counts.
    if (!ReadSome(*it) && !it->kept) ++m_dropped;
    const auto gone = it++;
    Forget(gone);
  }
}

int PipeRequestReader::NextTimeout() const {
  int timeout = -1;
  for (const PendingRead& reading : m_reading) {
    const int left = reading.deadline.PollTimeout();
    if (left >= 0 && (timeout < 0 || left < timeout)) timeout = left;
  }
  return timeout;
}

PipeResult PipeRequestReader::Dispatch(const epoll_event* events, int count) {
  bool returned = false;
  bool accept = false;
  // Readers first, so that requests already whole keep their place ahead
  // of new clients'.
  for (int i = 0; i < count; ++i) {
    const std::uint64_t key = events[i].data.u64;
    if (key == kStopKey || key == kListenerStopKey) return PipeResult::Cancelled;
    if (key == kReturnedKey) {
      returned = true;
      continue;
    }
    if (key == kListenKey) {
      accept = true;
      continue;
    }
    const auto found = m_byKey.find(key);
    if (found == m_byKey.end()) continue;  // gone since
    const auto it = found->second;
    if (ReadSome(*it) || !Arm(*it, true)) Forget(it);
  }
  if (returned) TakeReturned();
  if (accept) AcceptWaiting();
  DropExpired();
  return PipeResult::Ok;
}

PipeResult PipeRequestReader::Next(IncomingRequest& out, const Event* stop) {
  if (!m_epoll) return PipeResult::IoError;
  epoll_event events[kEventsPerWait];
  for (;;) {
    if (!m_ready.empty()) {
      out = std::move(m_ready.front());
      m_ready.pop_front();
      return PipeResult::Ok;
    }
    int listenFd;
    {
      std::lock_guard<std::mutex> lock(m_listener.m_mutex);
      if (!m_listener.m_fd.Valid() || m_listener.m_stopping) return PipeResult::NotConnected;
      listenFd = m_listener.m_fd.Get();
    }
    if (listenFd != m_watchedListenFd) {
      if (!Watch(m_epoll.Get(), listenFd, kListenKey)) return PipeResult::IoError;
      m_watchedListenFd = listenFd;
    }
    // A stop already set is seen by the wait below at once, with no look of
    // its own before it.
    const int stopFd = EventFd(stop);
    if (stopFd != m_watchedStop) {
      if (m_watchedStop >= 0) ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, m_watchedStop, nullptr);
      m_watchedStop = -1;
      if (stopFd >= 0) {
        if (!Watch(m_epoll.Get(), stopFd, kStopKey)) return PipeResult::IoError;
        m_watchedStop = stopFd;
      }
    }
    int timeout;
    {
      std::lock_guard guard(m_returns->m_lock);
      timeout = NextTimeout();
      m_wakeAt = timeout < 0 ? std::chrono::steady_clock::time_point::max()
                             : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    }
    const int n = ::epoll_wait(m_epoll.Get(), events, kEventsPerWait, timeout);
    if (n < 0 && errno != EINTR) return PipeResult::IoError;
    std::lock_guard guard(m_returns->m_lock);
    m_wakeAt = std::chrono::steady_clock::time_point::min();
    if (Dispatch(events, std::max(n, 0)) == PipeResult::Cancelled) return PipeResult::Cancelled;
  }
}

}  // namespace platform::pipe
