#include "core/service/mail/email_proxy.h"

#include <cerrno>
#include <cstring>
#include <future>

#include "common/text/conversions.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/mail/library_peer.h"
#include "core/service/mail/server_header.h"
#include "core/service/mail/pop3_relay.h"
#include "core/service/mail/smtp_relay.h"

namespace core::service::mail {
namespace {

void Log(const std::string& text) {
  if (auto log = CCoreDebugLog::Current()) log->LogStatus(common::text::AnsiToWide(text));
}

void LogWide(const std::wstring& text) {
  if (auto log = CCoreDebugLog::Current()) log->LogStatus(text);
}

// Connections taken from a listener at one wake-up, so that a burst on one
// listener does not hold up the other.
constexpr int kAcceptsPerWake = 64;
// How long a listener rests after the system refused to give a connection
// (out of descriptors), rather than being reported ready again at once.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

}  // namespace

CEmailProxy::CEmailProxy(EmailProxyParts parts)
    : m_connector(parts.connector ? std::move(parts.connector) : std::make_shared<TcpMailConnector>(parts.timeouts)),
      m_pop3Ports(parts.pop3Ports ? *parts.pop3Ports : Pop3PortCounter()),
      m_smtpPorts(parts.smtpPorts ? *parts.smtpPorts : SmtpPortCounter()),
      m_timeouts(parts.timeouts),
      m_schedulerOptions([&] {
        MailSchedulerOptions options = parts.scheduler;
        options.clientIdle = parts.timeouts.clientIdle;
        return options;
      }()),
      m_libraryUser(parts.libraryUser) {}

CEmailProxy::~CEmailProxy() { ShutdownAllSockets(); }

void CEmailProxy::OnLoop(const std::function<void()>& task) {
  if (!m_loopRunning) {
    task();
    return;
  }
  std::promise<void> done;
  if (!m_loop.Post([&] {
        task();
        done.set_value();
      })) {
    task();
    return;
  }
  done.get_future().wait();
}

bool CEmailProxy::InitializeProxy(IMailQuestions& questions) {
  std::lock_guard lifecycle(m_lifecycle);
  Log("Email Proxy initializing...");
  // Listeners of an earlier initialisation that was not shut down go first:
  // their ports are given up.
  StopListeners();
  {
    std::lock_guard guard(m_lock);
    m_keptConnections.clear();
    m_accepting = true;
  }
  m_questions = &questions;
  if (!m_loopRunning) {
    std::string error;
    if (!m_loop.Start(&error)) {
      Log("Email Proxy initializing...Failed to start its event loop: " + error);
      return false;
    }
    m_loopRunning = true;
  }
  if (!m_scheduler) m_scheduler = std::make_unique<CMailRelayScheduler>(m_loop, m_schedulerOptions);
  if (!CreateListenSocket(Protocol::Pop3)) {
    Log("Email Proxy initializing...Failed to create POP3 listen socket");
    return false;
  }
  if (!CreateListenSocket(Protocol::Smtp)) {
    Log("Email Proxy initializing...Failed to create SMTP listen socket");
    return false;
  }
  Log("CEmailProxy::InitializeProxy() - POP3 socket (" + std::to_string(m_pop3.socket.Handle()) + ") connected.");
  Log("CEmailProxy::InitializeProxy() - SMTP socket (" + std::to_string(m_smtp.socket.Handle()) + ") connected.");
  Log("Email Proxy initializing...SUCCESS");
  return true;
}

bool CEmailProxy::CreateListenSocket(Protocol which) {
  Listener& listener = which == Protocol::Pop3 ? m_pop3 : m_smtp;
  CMailPortCounter& counter = which == Protocol::Pop3 ? m_pop3Ports : m_smtpPorts;
  const std::string name = which == Protocol::Pop3 ? "POP3" : "SMTP";
  // Unreadable, the bound is the kernel's own default.
  const std::uint32_t firstOpen = platform::tcp::FirstUnprivilegedPort().value_or(1024);
  int error = 0;
  std::uint16_t port = 0;
  for (std::uint32_t attempt = 0; attempt < counter.Size(); ++attempt) {
    port = counter.Take();
    if (port >= firstOpen) {
      // Any program may bind here: a user could have taken the port first,
      // or take it between two initialisations.
      Log("Error opening " + name + " listen socket: port " + std::to_string(port) +
          " is open to every program (ip_unprivileged_port_start is " + std::to_string(firstOpen) + ")");
      return false;
    }
    error = listener.socket.Listen(port, kListenBacklog);
    if (error == 0) break;
    // A port some service of the host holds is passed over; any other
    // failure would fail on the next port alike.
    if (error != EADDRINUSE) break;
  }
  if (error == 0 && !listener.socket.SetNonBlocking()) error = errno;
  if (error != 0) {
    Log("Error opening " + name + " listen socket: " + std::to_string(error) + " (" + std::strerror(error) + ")");
    listener.socket.Close();
    return false;
  }
  bool watched = false;
  OnLoop([&] {
    listener.watch = m_loop.Watch(listener.socket.Handle(), platform::ThreadReactor::Clock::time_point::max(), listener);
    watched = listener.watch != 0;
  });
  if (!watched) {
    Log("Error opening " + name + " listen socket: the event loop cannot watch it");
    listener.socket.Close();
    return false;
  }
  {
    std::lock_guard guard(m_lock);
    listener.port = listener.socket.Port();
  }
  Log("Email proxy now accepting " + name + " connections on port " + std::to_string(listener.socket.Port()));
  return true;
}

void CEmailProxy::Listener::OnWatch(Why why) {
  if (why == Why::kReady) {
    m_proxy.AcceptPending(m_which);
  } else {
    watch = 0;
  }
}

void CEmailProxy::AcceptPending(Protocol which) {
  Listener& listener = which == Protocol::Pop3 ? m_pop3 : m_smtp;
  const std::string name = which == Protocol::Pop3 ? "POP3" : "SMTP";
  const std::string method = which == Protocol::Pop3 ? "AcceptPOP3Connections" : "AcceptSMTPConnections";
  for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
    int error = 0;
    platform::tcp::TcpStream accepted = listener.socket.Accept(&error);
    if (!accepted.Valid()) {
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      Log("Error accepting on " + name + " listen socket: " + std::to_string(error));
      // Out of descriptors (or the like): the pending connection stays, and
      // the listener would be reported at once again; it rests a moment.
      m_loop.Unwatch(listener.watch);
      listener.watch = 0;
      m_loop.RunAt(platform::ThreadReactor::Clock::now() + kAcceptRetry, [this, &listener] {
        if (listener.socket.Valid() && listener.watch == 0) {
          listener.watch =
              m_loop.Watch(listener.socket.Handle(), platform::ThreadReactor::Clock::time_point::max(), listener);
        }
      });
      return;
    }
    Log("CEmailProxy::" + method + "() - Accepting new " + name + " connection on socket " +
        std::to_string(accepted.Handle()));
    const int idle = static_cast<int>(m_timeouts.clientIdle.count());
    accepted.SetTimeouts(idle, static_cast<int>(m_timeouts.clientSend.count()));
    accepted.SetNoDelay();
    std::optional<platform::tcp::Destination> server;
    if (!m_libraryUser) server = ClaimRecord(which, accepted);
    auto client = std::make_unique<TcpMailStream>(std::move(accepted));
    std::unique_ptr<CMailRelay> relay;
    if (which == Protocol::Pop3) {
      relay = std::make_unique<CPOP3SocketThread>(std::move(client), *m_questions, *m_connector, std::move(server));
    } else {
      relay = std::make_unique<CSMTPSocketThread>(std::move(client), *m_questions, *m_connector, std::move(server));
    }
    if (m_libraryUser) relay->NameServerBy(LibraryServerNamer(which));
    if (!m_scheduler->Adopt(std::move(relay))) {
      Log("CEmailProxy::" + method + "() - Too many connections; the new one is closed.");
    }
  }
}

CMailRelay::ServerNamer CEmailProxy::LibraryServerNamer(Protocol which) const {
  const std::uint32_t uid = *m_libraryUser;
  const std::uint16_t serverPort = which == Protocol::Pop3 ? 110 : 25;
  const std::string method = which == Protocol::Pop3 ? "AcceptPOP3Connections" : "AcceptSMTPConnections";
  return [uid, serverPort, method](IMailStream& client) -> std::optional<platform::tcp::Destination> {
    std::string why;
    if (!PeerIsProcessOf(client.Handle(), uid, &why)) {
      Log("CEmailProxy::" + method + "() - Connection refused: not from a program of the proxy's user (" + why + ")");
      return std::nullopt;
    }
    std::optional<std::string> address = ReadServerHeader(client);
    if (!address) {
      Log("CEmailProxy::" + method + "() - Connection refused: it named no server the proxy connects to");
      return std::nullopt;
    }
    return platform::tcp::Destination{std::move(*address), serverPort};
  };
}

std::optional<platform::tcp::Destination> CEmailProxy::ClaimRecord(Protocol which,
                                                                   const platform::tcp::TcpStream& accepted) {
  const std::optional<platform::tcp::Destination> original = accepted.OriginalDestination();
  const std::string method = which == Protocol::Pop3 ? "AcceptPOP3Connections" : "AcceptSMTPConnections";
  const bool logOn = IsCoreLogLevelSet();
  std::lock_guard guard(m_lock);
  const std::uint16_t port = which == Protocol::Pop3 ? m_pop3.port : m_smtp.port;
  auto chosen = m_keptConnections.end();
  auto oldest = m_keptConnections.end();
  for (auto it = m_keptConnections.begin(); it != m_keptConnections.end(); ++it) {
    const CConnectionRecord& record = **it;
    if (logOn) {
      LogWide(L"CEmailProxy::" + common::text::AnsiToWide(method) + L"() - Accepting connection: " +
              std::to_wstring(record.m_id) + L", Original Address: " + record.m_address + L", Original Port: " +
              std::to_wstring(record.m_port) + L", Redirected Address: " + record.RedirectAddress() +
              L", Redirected Port: " + std::to_wstring(record.m_redirectPort.load()));
    }
    if (record.m_redirectPort.load() != port) continue;
    if (oldest == m_keptConnections.end()) oldest = it;
    // Where the connection still carries where it was going, it picks its
    // own record; else the records are taken in the order they came.
    if (!original) break;
    if (common::text::WideToAnsi(record.m_address) == original->address && record.m_port == original->port) {
      chosen = it;
      break;
    }
  }
  if (chosen == m_keptConnections.end()) chosen = oldest;
  if (chosen == m_keptConnections.end()) return std::nullopt;
  // A claimed record is done with: the relay holds where it goes.
  platform::tcp::Destination server{common::text::WideToAnsi((*chosen)->m_address), (*chosen)->m_port};
  m_keptConnections.erase(chosen);
  return server;
}

void CEmailProxy::StopListeners() {
  OnLoop([this] {
    for (Listener* listener : {&m_pop3, &m_smtp}) {
      m_loop.Unwatch(listener->watch);
      listener->watch = 0;
    }
  });
  std::lock_guard guard(m_lock);
  for (Listener* listener : {&m_pop3, &m_smtp}) {
    listener->socket.Close();
    listener->port = 0;
  }
}

int CEmailProxy::ShutdownAllSockets() {
  std::lock_guard lifecycle(m_lifecycle);
  Log("Email Proxy shutting down all socket connections.");
  {
    std::lock_guard guard(m_lock);
    m_accepting = false;
  }
  StopListeners();
  // Every relay ends before the questions it asks may go.
  if (m_scheduler) m_scheduler->StopAll();
  m_scheduler.reset();
  if (m_loopRunning) {
    m_loop.Stop();
    m_loopRunning = false;
  }
  std::list<ConnectionRecordPtr> kept;
  {
    std::lock_guard guard(m_lock);
    kept.swap(m_keptConnections);
  }
  for (const ConnectionRecordPtr& record : kept) {
    LogWide(L"CEmailProxy::ShutdownAllSockets() - Deleting connection record: " + record->Dump());
  }
  m_questions = nullptr;
  return 0;
}

std::uint16_t CEmailProxy::Pop3Port() const {
  std::lock_guard guard(m_lock);
  return m_pop3.port;
}

std::uint16_t CEmailProxy::SmtpPort() const {
  std::lock_guard guard(m_lock);
  return m_smtp.port;
}

void CEmailProxy::KeepConnection(const ConnectionRecordPtr& record) {
  if (!record) return;
  std::lock_guard guard(m_lock);
  if (!m_accepting) return;
  m_keptConnections.push_back(record);
  // Records whose connections never came (they failed on the way) must not
  // pile up until the next refresh.
  if (m_keptConnections.size() > kKeptLimit) m_keptConnections.pop_front();
}

std::size_t CEmailProxy::KeptCount() const {
  std::lock_guard guard(m_lock);
  return m_keptConnections.size();
}

std::size_t CEmailProxy::RelayCount() const { return m_scheduler ? m_scheduler->Count() : 0; }

std::size_t CEmailProxy::WaitingRelayCount() const { return m_scheduler ? m_scheduler->Waiting() : 0; }

}  // namespace core::service::mail
