#include "core/service/mail/mail_relay.h"

#include "common/text/conversions.h"
#include "core/service/debuglog/core_debug_log.h"

namespace core::service::mail {

long CCountedStream::Receive(char* buffer, std::size_t size) {
  if (!m_stream) return -1;
  const long got = m_stream->Receive(buffer, size);
  if (got > 0) m_received += static_cast<std::uint32_t>(got);
  return got;
}

bool CCountedStream::SendAll(std::string_view bytes) {
  if (!m_stream) return false;
  if (!m_stream->SendAll(bytes)) return false;
  m_sent += static_cast<std::uint32_t>(bytes.size());
  return true;
}

CMailRelay::CMailRelay(std::string className, std::unique_ptr<IMailStream> client, IMailQuestions& questions,
                       IMailConnector& connector, std::optional<platform::tcp::Destination> server)
    : m_className(std::move(className)),
      m_questions(questions),
      m_clientReader(m_client, kClientReceiveSize),
      m_serverReader(m_server, kServerReceiveSize),
      m_connector(connector),
      m_destination(std::move(server)) {
  m_client.Reset(std::move(client));
}

CMailRelay::~CMailRelay() { Stop(); }

void CMailRelay::Stop() {
  std::lock_guard guard(m_streamLock);
  m_stopping = true;
  m_client.Shutdown();
  m_server.Shutdown();
}

void CMailRelay::Compact() {
  m_clientReader.Compact();
  m_serverReader.Compact();
}

void CMailRelay::Log(const std::string& text) const {
  if (!m_logOn) return;
  if (auto log = CCoreDebugLog::Current()) log->LogStatus(common::text::AnsiToWide(text));
}

bool CMailRelay::SendToClient(std::string_view bytes, std::string_view method) {
  if (bytes.empty()) return true;
  const bool sent = m_client.SendAll(bytes);
  if (LogOn()) Log(m_className + "::" + std::string(method) + "() - Sent " + std::to_string(bytes.size()) +
      " bytes to client socket (" + std::to_string(m_client.Handle()) + "): " + std::string(bytes));
  return sent;
}

bool CMailRelay::SendToServer(std::string_view bytes, std::string_view method, bool secret) {
  if (bytes.empty()) return true;
  const bool sent = m_server.SendAll(bytes);
  if (!LogOn()) return sent;
  // Passwords and credentials never reach the log.
  const std::string shown = secret ? std::string("(credentials not shown)") : std::string(bytes);
  Log(m_className + "::" + std::string(method) + "() - Sent command to " + m_className.substr(1, 4) +
      " server socket (" + std::to_string(m_server.Handle()) + "): " + shown);
  return sent;
}

void CMailRelay::DropServer() {
  std::lock_guard guard(m_streamLock);
  m_server.Shutdown();
  m_serverDropped = true;
}

bool CMailRelay::EstablishServerCommunications() {
  const std::string protocol = m_className.substr(1, 4);
  if (!m_client.Valid()) {
    Log(m_className + "::EstablishServerCommunications() - Invalid client socket. Terminating " + protocol +
        " connection.");
    return false;
  }
  if (!m_destination && m_serverNamer) {
    m_destination = m_serverNamer(m_client);
    if (!m_destination) {
      Log(m_className + "::EstablishServerCommunications() - The connection named no server it may reach. "
          "Terminating " + protocol + " connection.");
      return false;
    }
  }
  if (!m_destination) {
    Log(m_className + "::EstablishServerCommunications() - Invalid connection record. Terminating " + protocol +
        " connection.");
    return false;
  }
  std::string error;
  std::unique_ptr<IMailStream> server = m_connector.Connect(m_destination->address, m_destination->port, error);
  if (!server) {
    Log(m_className + "::EstablishServerCommunications() - Cannot connect to " + m_destination->address + ":" +
        std::to_string(m_destination->port) + ": " + error);
    return false;
  }
  {
    std::lock_guard guard(m_streamLock);
    m_server.Reset(std::move(server));
    if (m_stopping) m_server.Shutdown();
  }
  Log(m_className + "::EstablishServerCommunications() - Server socket (" + std::to_string(m_server.Handle()) +
      ") connected to address " + m_destination->address);
  return true;
}

bool CMailRelay::Open() {
  m_logOn = IsCoreLogLevelSet();
  Log(m_className + "::DoWork() - BEGIN");
  if (!EstablishServerCommunications()) {
    Log(m_className + "::DoWork() - Failed to establish connection to server.");
    return false;
  }
  m_opened = true;
  m_clientSocket = m_client.Handle();
  m_serverSocket = m_server.Handle();
  return RelayGreeting();
}

bool CMailRelay::Ready() const {
  const bool buffered = InBody() ? m_clientReader.HasBuffered() : m_clientReader.HasLine(kCommandBufferLimit + 1);
  // While the client keeps sending, the steps go on here rather than
  // waiting on the loop between two receives.
  return buffered || m_client.ReadableNow();
}

bool CMailRelay::Step() {
  if (m_stopping) return false;
  if (InBody()) return BodyStep();
  std::string line;
  CMailReader::Result result = m_clientReader.TakeLine(line, kCommandBufferLimit + 1);
  if (result == CMailReader::Result::NeedMore) {
    // One receive: a step never waits for the rest of a line, which may
    // never come; the relay waits for it on the loop.
    if (!m_clientReader.Fill()) return false;
    result = m_clientReader.TakeLine(line, kCommandBufferLimit + 1);
    if (result == CMailReader::Result::NeedMore) return true;
  }
  m_logOn = IsCoreLogLevelSet();
  if (result == CMailReader::Result::TooLong) return SendToClient(LineTooLongReply(), "HandleClientData");
  return HandleLine(line);
}

void CMailRelay::ServerSpoke() {
  std::string said;
  if (m_serverReader.ReadSome(said)) {
    Log(m_className + "::DoWork() - The server spoke unasked (" + std::to_string(said.size()) +
        " bytes); the connection ends.");
    SendToClient(said, "DoWork");
  } else {
    Log(m_className + "::DoWork() - The server closed the connection.");
  }
}

void CMailRelay::NoteIdle(std::chrono::milliseconds idle) {
  Log(m_className + "::DoWork() - The client sent nothing for " + std::to_string(idle.count()) +
      " ms; the connection ends.");
}

void CMailRelay::Close() {
  if (m_opened) Report();
  // The mail client learns at once that the conversation is over, rather
  // than when the proxy next shuts down.
  Stop();
}

void CMailRelay::Run() {
  if (Open()) {
    while (Step()) {
    }
  }
  Close();
}

void CMailRelay::Report() {
  const std::string between = "Connection between Client (" + std::to_string(m_clientSocket) + ") and Server (" +
                              std::to_string(m_serverSocket) + ") was ";
  if (TerminatedByParentalControl()) {
    Log(m_className + "::DoWork() - " + between + "terminated by Parental Control.");
    return;
  }
  Log(m_className + "::DoWork() - Client Bytes received: " + std::to_string(m_client.Received()) +
      "; Server Bytes sent: " + std::to_string(m_server.Sent()));
  Log(m_className + "::DoWork() - Server Bytes received: " + std::to_string(m_server.Received()) +
      "; Client Bytes sent: " + std::to_string(m_client.Sent()));
  const bool even = m_client.Received() == m_server.Sent() && m_server.Received() == m_client.Sent();
  Log(m_className + "::DoWork() - " + between + (even ? "completed successfully." : "completed with ERRORS."));
}

}  // namespace core::service::mail
