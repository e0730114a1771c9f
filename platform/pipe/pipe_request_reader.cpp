#include "platform/pipe/pipe_request_reader.h"

#include <poll.h>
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

}  // namespace

ConnectionReturn::ConnectionReturn() : m_ready(Event::Kind::Manual, false) {}

void ConnectionReturn::GiveBack(PipeConnection connection) {
  std::lock_guard guard(m_lock);
  if (m_closed || !connection.IsOpen()) return;  // closed as it goes out of scope
  // The event is set exactly while the list holds any (both change under
  // the lock): only the first of a round's answers needs to wake the reader.
  const bool first = m_returned.empty();
  m_returned.push_back(std::move(connection));
  if (first) m_ready.Set();
}

PipeRequestReader::PipeRequestReader(PipeListener& listener, const RequestReaderOptions& options)
    : m_listener(listener), m_options(options), m_returns(std::make_shared<ConnectionReturn>()) {}

PipeRequestReader::~PipeRequestReader() {
  std::vector<PipeConnection> left;
  std::lock_guard guard(m_returns->m_lock);
  m_returns->m_closed = true;
  left.swap(m_returns->m_returned);
}

void PipeRequestReader::StartReading(PipeConnection connection, bool kept) {
  if (m_options.maxConnections > 0 && m_reading.size() >= m_options.maxConnections) {
    // The oldest has had the longest to write and has not: it makes room.
    if (!m_reading.front().kept) ++m_dropped;
    m_reading.pop_front();
  }
  const std::size_t max = connection.MaxMessageSize();
  const DWORD limit = kept ? m_options.keptIdleMs : m_options.readDeadlineMs;
  m_reading.push_back(PendingRead{std::move(connection), FrameDecoder(max), detail::Deadline(limit), kept});
  // A client that wrote before it was accepted (or before its last answer
  // was given back) is served without another wait.
  if (ReadSome(m_reading.back())) m_reading.pop_back();
}

void PipeRequestReader::TakeReturned() {
  std::vector<PipeConnection> returned;
  {
    std::lock_guard guard(m_returns->m_lock);
    returned.swap(m_returns->m_returned);
    m_returns->m_ready.Reset();
  }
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
    it = m_reading.erase(it);
  }
}

PipeResult PipeRequestReader::Next(IncomingRequest& out, const Event* stop) {
  std::vector<pollfd> fds;
  for (;;) {
    if (!m_ready.empty()) {
      out = std::move(m_ready.front());
      m_ready.pop_front();
      return PipeResult::Ok;
    }
    int listenFd;
    const Event* listenerStop = &m_listener.m_stopEvent;
    {
      std::lock_guard<std::mutex> lock(m_listener.m_mutex);
      if (!m_listener.m_fd.Valid() || m_listener.m_stopping) return PipeResult::NotConnected;
      listenFd = m_listener.m_fd.Get();
    }
    // A stop already set is seen by the poll below at once, with no look of
    // its own before it.
    fds.clear();
    fds.push_back({listenFd, POLLIN, 0});
    fds.push_back({EventFd(stop), POLLIN, 0});
    fds.push_back({EventFd(listenerStop), POLLIN, 0});
    fds.push_back({m_returns->m_ready.PollFd(), POLLIN, 0});
    int timeout = -1;
    for (const PendingRead& reading : m_reading) {
      fds.push_back({reading.connection.m_fd.Get(), POLLIN, 0});
      const int left = reading.deadline.PollTimeout();
      if (left >= 0 && (timeout < 0 || left < timeout)) timeout = left;
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PipeResult::IoError;
    }
    if (((fds[1].revents | fds[2].revents) & (POLLIN | POLLERR | POLLHUP)) != 0) return PipeResult::Cancelled;

    // Readers first, in accept order, so that requests already whole keep
    // their place ahead of new clients'.
    std::size_t index = 4;
    for (auto it = m_reading.begin(); it != m_reading.end(); ++index) {
      if (fds[index].revents != 0 && ReadSome(*it)) {
        it = m_reading.erase(it);
      } else {
        ++it;
      }
    }
    if (fds[3].revents != 0) TakeReturned();
    if (fds[0].revents != 0) AcceptWaiting();
    DropExpired();
  }
}

}  // namespace platform::pipe
