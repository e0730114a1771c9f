#include "common/pipeserver/named_pipe_server.h"

#include <string>
#include <system_error>
#include <utility>

#include "platform/pipe/pipe_request_reader.h"
#include "platform/text/codec.h"
#include "platform/thread/current_thread.h"

using platform::pipe::IncomingRequest;
using platform::pipe::PipeRequestReader;
using platform::pipe::PipeResult;

void CPipeReply::Answer(std::wstring_view answer) {
  if (!m_connection.IsOpen()) return;
  const PipeResult sent = m_connection.SendText(answer, m_sendDeadlineMs);
  if (sent == PipeResult::Ok && m_keep) {
    m_keep->GiveBack(std::move(m_connection));
    return;
  }
  m_connection.Close();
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
  if (HandleRequest(request, reply.Peer(), answer)) return true;
  reply.Answer(answer);
  return false;
}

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

bool CNamedPipeServer::Answer(IncomingRequest& incoming) {
  const std::wstring request = platform::text::Utf16LeToWide(incoming.message);
  ++m_handled;
  return TakeRequest(request, CPipeReply(std::move(incoming.connection), m_options.readDeadlineMs, m_returns));
}

void CNamedPipeServer::RunHandlerThread() {
  for (;;) {
    IncomingRequest incoming;
    {
      std::unique_lock lock(m_waitingLock);
      m_waitingChanged.wait(lock, [this] { return m_handlersStop || !m_waiting.empty(); });
      if (m_handlersStop) return;
      incoming = std::move(m_waiting.front());
      m_waiting.pop_front();
    }
    // A handler that asks to stop ends the serving as the stop event does.
    if (Answer(incoming)) m_stopEvent.Set();
  }
}

void CNamedPipeServer::Serve() {
  platform::pipe::RequestReaderOptions readerOptions;
  readerOptions.readDeadlineMs = m_options.readDeadlineMs;
  readerOptions.maxConnections = m_options.maxConnections;
  PipeRequestReader reader(m_listener, readerOptions);
  if (m_options.keepConnections) m_returns = reader.Returns();
  const auto ownPid = static_cast<std::int32_t>(platform::GetCurrentProcessId());
  if (m_options.handlerThreads > 1) {
    {
      std::lock_guard lock(m_waitingLock);
      m_handlersStop = false;
    }
    for (std::size_t i = 0; i < m_options.handlerThreads; ++i) {
      try {
        m_handlers.emplace_back([this] { RunHandlerThread(); });
      } catch (const std::system_error&) {
        break;  // fewer threads serve all the same; none: the loop below answers
      }
    }
  }
  for (;;) {
    IncomingRequest incoming;
    if (reader.Next(incoming, &m_stopEvent) != PipeResult::Ok) break;
    const platform::pipe::PeerCredentials& peer = incoming.connection.Peer();
    if (platform::text::Utf16LeToWide(incoming.message).find(kPipeStopWord) != std::wstring::npos) {
      if (peer.valid && peer.pid == ownPid) break;
      // Anyone may connect to a service pipe; only the server's own process
      // may end it.
      Log(L"CNamedPipeServer: stop request refused from process " + std::to_wstring(peer.pid) + L" (uid " +
          std::to_wstring(peer.uid) + L")");
      incoming.connection.SendText(L"", m_options.readDeadlineMs);
      continue;
    }
    if (m_handlers.empty()) {
      if (Answer(incoming)) break;
      continue;
    }
    std::unique_lock lock(m_waitingLock);
    if (m_waiting.size() >= m_options.maxConnections) {
      lock.unlock();
      incoming.connection.SendText(L"", m_options.readDeadlineMs);
      continue;
    }
    m_waiting.push_back(std::move(incoming));
    lock.unlock();
    m_waitingChanged.notify_one();
  }
  {
    std::lock_guard lock(m_waitingLock);
    m_handlersStop = true;
    m_waiting.clear();
  }
  m_waitingChanged.notify_all();
  for (std::thread& handler : m_handlers) handler.join();
  m_handlers.clear();
  m_returns.reset();
  m_listener.Stop();
  m_serving = false;
}

bool CreateCommunicationPipe(std::wstring_view name, CNamedPipeServer& server, const PipeServerOptions& options) {
  return server.Start(name, options);
}
