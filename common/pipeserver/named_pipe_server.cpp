#include "common/pipeserver/named_pipe_server.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/pipe/held_answers.h"
#include "platform/pipe/pipe_request_reader.h"
#include "platform/text/codec.h"
#include "platform/thread/current_thread.h"

using platform::pipe::IncomingRequest;
using platform::pipe::PipeConnection;
using platform::pipe::PipeRequestReader;
using platform::pipe::PipeResult;

namespace {

// A serving thread's connection whose answer is held while the thread
// answers its next request, already read.
struct CarriedConnection {
  const platform::pipe::ConnectionReturn* returns = nullptr;  // of the thread's server
  PipeConnection connection;
};

thread_local CarriedConnection* t_carried = nullptr;

// Marks the calling thread as a serving thread of the server that gives
// its connections back to `returns`, for as long as it lives.
class ServingThread {
 public:
  explicit ServingThread(const platform::pipe::ConnectionReturn* returns) : m_outer(t_carried) {
    m_carried.returns = returns;
    t_carried = &m_carried;
  }
  ~ServingThread() { t_carried = m_outer; }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  PipeConnection& Carried() { return m_carried.connection; }

 private:
  CarriedConnection m_carried;
  CarriedConnection* const m_outer;
};

}  // namespace

CPipeReply::CPipeReply(CPipeReply&& other) noexcept
    : m_sendDeadlineMs(other.m_sendDeadlineMs), m_keep(std::move(other.m_keep)) {
  // Whoever takes the reply may answer late: the answers held before it
  // do not wait for that.
  other.m_connection.SendHeld(other.m_sendDeadlineMs);
  m_connection = std::move(other.m_connection);
}

CPipeReply& CPipeReply::operator=(CPipeReply&& other) noexcept {
  if (this != &other) {
    other.m_connection.SendHeld(other.m_sendDeadlineMs);
    m_connection = std::move(other.m_connection);
    m_sendDeadlineMs = other.m_sendDeadlineMs;
    m_keep = std::move(other.m_keep);
  }
  return *this;
}

bool CPipeReply::CarryToNext(std::wstring_view answer) {
  CarriedConnection* const carried = t_carried;
  if (carried == nullptr || !m_keep || carried->returns != m_keep.get() || carried->connection.IsOpen() ||
      !m_connection.NextRequestHere()) {
    return false;
  }
  m_connection.Hold(platform::text::WideToUtf16Le(answer));
  carried->connection = std::move(m_connection);
  return true;
}

void CPipeReply::Answer(std::wstring_view answer) {
  if (!m_connection.IsOpen() || CarryToNext(answer)) return;
  const PipeResult sent = m_connection.SendText(answer, m_sendDeadlineMs);
  if (sent == PipeResult::Ok && m_keep) {
    m_keep->GiveBack(std::move(m_connection));
    return;
  }
  m_connection.Close();
}

void CPipeReply::AnswerWithNext(std::wstring_view answer) {
  if (!m_connection.IsOpen() || CarryToNext(answer)) return;
  // Off a serving thread: held until the next answer given on the
  // connection.
  if (m_keep && m_connection.NextRequestHere()) {
    m_connection.Hold(platform::text::WideToUtf16Le(answer));
    m_keep->GiveBack(std::move(m_connection));
    return;
  }
  Answer(answer);
}

void CPipeReply::Close() { m_connection.Close(); }

CNamedPipeServer::CNamedPipeServer() = default;

CNamedPipeServer::~CNamedPipeServer() { Stop(); }

bool CNamedPipeServer::HandleRequest(const std::wstring&, const platform::pipe::PeerCredentials&,
                                     std::wstring& answer) {
  answer.clear();
  return false;
}

bool CNamedPipeServer::TakeRequest(const std::wstring& request, CPipeReply reply) {
  std::wstring answer;
  {
    // A handler about to wait lets the answers held before this one go.
    const platform::pipe::AnsweringScope answering(reply.m_connection, reply.m_sendDeadlineMs);
    if (HandleRequest(request, reply.Peer(), answer)) return true;
  }
  if (AnswerUnread(request)) {
    reply.AnswerWithNext(answer);
  } else {
    reply.Answer(answer);
  }
  return false;
}

bool CNamedPipeServer::AnswerUnread(const std::wstring&) const { return false; }

bool CNamedPipeServer::Start(std::wstring_view name, const PipeServerOptions& options) {
  if (m_thread.joinable()) return false;
  m_options = options;
  platform::pipe::ListenOptions listen;
  listen.maxMessageSize = options.maxRequestBytes;
  // Clients are accepted as fast as they come; the backlog only has to hold
  // a burst between two wake-ups.
  listen.backlog = 512;
  m_lastResult = m_listener.Listen(name, listen);
  if (m_lastResult != PipeResult::Ok) return false;
  m_stopEvent.Reset();
  m_serving = true;
  try {
    m_thread = std::thread([this] { Serve(); });
  } catch (const std::system_error&) {
    m_serving = false;
    m_listener.Stop();
    m_lastResult = PipeResult::IoError;
    return false;
  }
  return true;
}

void CNamedPipeServer::Stop() {
  m_stopEvent.Set();
  if (m_thread.joinable()) m_thread.join();
  m_listener.Stop();
}

void CNamedPipeServer::Log(std::wstring_view line) const {
  if (m_options.log) m_options.log(line);
}

bool CNamedPipeServer::TakeOne(IncomingRequest& incoming) {
  const std::wstring request = platform::text::Utf16LeToWide(incoming.message);
  if (request.find(kPipeStopWord) != std::wstring::npos) {
    const platform::pipe::PeerCredentials& peer = incoming.connection.Peer();
    if (peer.valid && peer.pid == static_cast<std::int32_t>(platform::GetCurrentProcessId())) return true;
    // Anyone may connect to a service pipe; only the server's own process
    // may end it.
    Log(L"CNamedPipeServer: stop request refused from process " + std::to_wstring(peer.pid) + L" (uid " +
        std::to_wstring(peer.uid) + L")");
    incoming.connection.SendText(L"", m_options.readDeadlineMs);
    return false;
  }
  ++m_handled;
  return TakeRequest(request, CPipeReply(std::move(incoming.connection), m_options.readDeadlineMs, m_returns));
}

bool CNamedPipeServer::TakeCarried(PipeConnection& carried, IncomingRequest& incoming) {
  if (!carried.IsOpen()) return false;
  incoming.connection = std::move(carried);
  if (incoming.connection.TakeNextRequest(incoming.message)) return true;
  // Only carried with its next request whole; should that ever not hold,
  // the reader reads on for it.
  if (incoming.connection.SendHeld(m_options.readDeadlineMs) == PipeResult::Ok && m_returns) {
    m_returns->GiveBack(std::move(incoming.connection));
  }
  incoming.connection.Close();
  return false;
}

void CNamedPipeServer::ServeRequests(PipeRequestReader& reader) {
  ServingThread serving(m_returns.get());
  for (;;) {
    IncomingRequest incoming;
    // A request already read on the connection just answered goes first:
    // the answer before it is held until it is answered too.
    if (!TakeCarried(serving.Carried(), incoming) && reader.Next(incoming, &m_stopEvent) != PipeResult::Ok) break;
    if (TakeOne(incoming)) break;
  }
  // Whatever ended this thread's serving (a stop asked for, the listener
  // gone, a failed wait) ends the others'.
  m_stopEvent.Set();
}

void CNamedPipeServer::Serve() {
  const std::size_t threads = std::max<std::size_t>(m_options.handlerThreads, 1);
  platform::pipe::RequestReaderOptions readerOptions;
  readerOptions.readDeadlineMs = m_options.readDeadlineMs;
  readerOptions.maxConnections = m_options.maxConnections;
  readerOptions.threads = threads;
  PipeRequestReader reader(m_listener, readerOptions);
  if (m_options.keepConnections) m_returns = reader.Returns();
  // Each thread answers the request it read; the reader lets one of them
  // wait at a time and calls another in when an answer takes long, so a
  // request costs one wake-up, and no request waits for a thread in a queue
  // of ours (with every thread busy it waits unread).
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      others.emplace_back([this, &reader] { ServeRequests(reader); });
    } catch (const std::system_error&) {
      break;  // fewer threads serve all the same
    }
  }
  ServeRequests(reader);
  for (std::thread& other : others) other.join();
  m_returns.reset();
  m_listener.Stop();
  m_serving = false;
}

bool CreateCommunicationPipe(std::wstring_view name, CNamedPipeServer& server, const PipeServerOptions& options) {
  return server.Start(name, options);
}
