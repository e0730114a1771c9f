#include "core/service/mail/email_proxy.h"

#include <cerrno>
#include <cstring>

#include "common/text/conversions.h"
#include "core/service/debuglog/core_debug_log.h"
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

}  // namespace

CEmailProxy::CEmailProxy(EmailProxyParts parts)
    : m_connector(parts.connector ? std::move(parts.connector) : std::make_shared<TcpMailConnector>()),
      m_pop3Ports(parts.pop3Ports ? *parts.pop3Ports : Pop3PortCounter()),
      m_smtpPorts(parts.smtpPorts ? *parts.smtpPorts : SmtpPortCounter()) {}

CEmailProxy::~CEmailProxy() { ShutdownAllSockets(); }

bool CEmailProxy::InitializeProxy(IMailQuestions& questions) {
  std::lock_guard lifecycle(m_lifecycle);
  Log("Email Proxy initializing...");
  // Listeners of an earlier initialisation that was not shut down go first:
  // their ports are given up and their threads end.
  StopListeners();
  {
    std::lock_guard guard(m_lock);
    m_keptConnections.clear();
    m_accepting = true;
  }
  m_questions = &questions;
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
  int error = 0;
  for (int attempt = 0; attempt < kListenPortTries; ++attempt) {
    const std::uint16_t port = counter.Take();
    error = listener.socket.Listen(port, 5);
    if (error == 0) break;
    // A port some other program holds is passed over; any other failure
    // would fail on the next port alike.
    if (error != EADDRINUSE) break;
  }
  if (error != 0) {
    Log("Error opening " + name + " listen socket: " + std::to_string(error) + " (" + std::strerror(error) + ")");
    return false;
  }
  {
    std::lock_guard guard(m_lock);
    listener.port = listener.socket.Port();
  }
  try {
    listener.acceptThread = std::thread([this, which] { AcceptConnections(which); });
  } catch (const std::system_error& e) {
    Log("Error opening " + name + " listen socket: " + e.what());
    return false;
  }
  return true;
}

void CEmailProxy::AcceptConnections(Protocol which) {
  Listener& listener = which == Protocol::Pop3 ? m_pop3 : m_smtp;
  const std::string name = which == Protocol::Pop3 ? "POP3" : "SMTP";
  const std::string method = which == Protocol::Pop3 ? "AcceptPOP3Connections" : "AcceptSMTPConnections";
  Log("Email proxy now accepting " + name + " connections on port " + std::to_string(listener.socket.Port()));
  for (;;) {
    int error = 0;
    platform::tcp::TcpStream accepted = listener.socket.Accept(&error);
    if (!accepted.Valid()) {
      Log("Error accepting on " + name + " listen socket: " + std::to_string(error));
      return;
    }
    Log("CEmailProxy::" + method + "() - Accepting new " + name + " connection on socket " +
        std::to_string(accepted.Handle()));
    std::optional<platform::tcp::Destination> server = ClaimRecord(which, accepted);
    auto client = std::make_unique<TcpMailStream>(std::move(accepted));
    std::unique_ptr<CMailRelay> relay;
    if (which == Protocol::Pop3) {
      relay = std::make_unique<CPOP3SocketThread>(std::move(client), *m_questions, *m_connector, std::move(server));
    } else {
      relay = std::make_unique<CSMTPSocketThread>(std::move(client), *m_questions, *m_connector, std::move(server));
    }
    ReapFinishedRelays();
    std::lock_guard guard(m_lock);
    if (!m_accepting) return;  // shutting down: the relay goes with this scope
    relay->Start();
    m_relays.push_back(std::move(relay));
  }
}

std::optional<platform::tcp::Destination> CEmailProxy::ClaimRecord(Protocol which,
                                                                   const platform::tcp::TcpStream& accepted) {
  const std::optional<platform::tcp::Destination> original = accepted.OriginalDestination();
  const std::string method = which == Protocol::Pop3 ? "AcceptPOP3Connections" : "AcceptSMTPConnections";
  std::lock_guard guard(m_lock);
  const std::uint16_t port = which == Protocol::Pop3 ? m_pop3.port : m_smtp.port;
  Kept* chosen = nullptr;
  for (Kept& kept : m_keptConnections) {
    const CConnectionRecord& record = *kept.record;
    LogWide(L"CEmailProxy::" + common::text::AnsiToWide(method) + L"() - Accepting connection: " +
            std::to_wstring(record.m_id) + L", Original Address: " + record.m_address + L", Original Port: " +
            std::to_wstring(record.m_port) + L", Redirected Address: " + record.RedirectAddress() +
            L", Redirected Port: " + std::to_wstring(record.m_redirectPort.load()));
    if (kept.claimed || record.m_redirectPort.load() != port) continue;
    // Where the connection still carries where it was going, it picks its
    // own record; else the records are taken in the order they came.
    if (original) {
      if (common::text::WideToAnsi(record.m_address) == original->address && record.m_port == original->port) {
        chosen = &kept;
        break;
      }
    } else if (!chosen) {
      chosen = &kept;
      break;
    }
  }
  if (!chosen && original) {
    for (Kept& kept : m_keptConnections) {
      if (!kept.claimed && kept.record->m_redirectPort.load() == port) {
        chosen = &kept;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;
  chosen->claimed = true;
  return platform::tcp::Destination{common::text::WideToAnsi(chosen->record->m_address), chosen->record->m_port};
}

void CEmailProxy::ReapFinishedRelays() {
  std::vector<std::unique_ptr<CMailRelay>> finished;
  {
    std::lock_guard guard(m_lock);
    for (auto it = m_relays.begin(); it != m_relays.end();) {
      if ((*it)->Finished()) {
        finished.push_back(std::move(*it));
        it = m_relays.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their threads are ending or ended; joined here, outside the lock.
}

void CEmailProxy::StopListeners() {
  for (Listener* listener : {&m_pop3, &m_smtp}) {
    listener->socket.Shutdown();
    if (listener->acceptThread.joinable()) listener->acceptThread.join();
    listener->socket.Close();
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
  std::vector<std::unique_ptr<CMailRelay>> relays;
  std::list<Kept> kept;
  {
    std::lock_guard guard(m_lock);
    relays.swap(m_relays);
    kept.swap(m_keptConnections);
    m_pop3.port = 0;
    m_smtp.port = 0;
  }
  for (auto& relay : relays) relay->Stop();
  for (auto& relay : relays) relay->Join();
  relays.clear();
  for (const Kept& record : kept) {
    LogWide(L"CEmailProxy::ShutdownAllSockets() - Deleting connection record: " + record.record->Dump());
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
  m_keptConnections.push_back(Kept{record});
}

std::size_t CEmailProxy::KeptCount() const {
  std::lock_guard guard(m_lock);
  return m_keptConnections.size();
}

std::size_t CEmailProxy::RelayCount() const {
  std::lock_guard guard(m_lock);
  return m_relays.size();
}

}  // namespace core::service::mail
