#include "core/service/mail/smtp_relay.h"

#include <charconv>

#include "core/service/helpers/core_text.h"

namespace core::service::mail {
namespace {

// The EHLO reply without the extensions a line relay cannot carry; the
// last line kept gets the final "250 ".
std::string WithoutUnrelayableExtensions(const std::string& reply) {
  std::vector<std::string> kept;
  std::size_t at = 0;
  bool first = true;
  while (at < reply.size()) {
    const std::size_t end = reply.find('\n', at);
    const std::size_t next = end == std::string::npos ? reply.size() : end + 1;
    std::string line = reply.substr(at, next - at);
    at = next;
    if (!first && line.size() > 4) {
      const std::string_view text = std::string_view(line).substr(4);
      const std::string_view keyword = text.substr(0, text.find_first_of(" \r\n"));
      if (IsEqualNoCase(keyword, "STARTTLS") || IsEqualNoCase(keyword, "CHUNKING") ||
          IsEqualNoCase(keyword, "BINARYMIME")) {
        continue;
      }
    }
    first = false;
    kept.push_back(std::move(line));
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].size() >= 4) kept[i][3] = i + 1 == kept.size() ? ' ' : '-';
    out += kept[i];
  }
  return out;
}

bool IsPositive(const std::string& reply) { return !reply.empty() && reply[0] >= '1' && reply[0] <= '3'; }

}  // namespace

bool CSMTPSocketThread::RelayGreeting() {
  std::string greeting;
  if (m_serverReader.ReadSmtpReply(greeting, kServerLineLimit) != CMailReader::Result::Line) return false;
  Log("CSMTPSocketThread::SendWelcomeMessage() - Welcome: " + greeting);
  return SendToClient(greeting, "SendWelcomeMessage");
}

bool CSMTPSocketThread::HandleLine(const std::string& line) {
  CSMTPCommand command;
  const std::int32_t kind = command.GetClientSmtpCommand(line);
  const std::string argument = command.GetArgument();
  const bool saslLine = m_inSasl || kind == SmtpCmd_Auth;
  Log("CSMTPSocketThread::HandleClientData() - Command received: " +
      (saslLine ? std::string("(credentials not shown)") : line));

  if (m_terminated) {
    // The server's side is over; the client is told so until it quits.
    if (kind == SmtpCmd_Quit) {
      SendToClient(kSmtpLocalQuit, "HandleClientData");
      return false;
    }
    return SendToClient(kSmtpConnectionRefusal, "HandleClientData");
  }
  if (!saslLine && line.size() > kSmtpCommandLimit) return SendToClient(kSmtpLineTooLong, "HandleClientData");

  switch (kind) {
    case SmtpCmd_StartTls:
      return SendToClient(kSmtpStartTlsRefused, "HandleClientData");
    case SmtpCmd_Bdat:
      SkipBdatChunk(argument);
      return SendToClient(kSmtpBdatRefused, "HandleClientData");
    case SmtpCmd_Mail:
      HandleMailTo(line, argument);
      break;
    case SmtpCmd_Rcpt:
      if (ShouldBlockRecipient(line, argument)) return true;
      break;
    default:
      SendToServer(line, "SendCommandToServer", saslLine);
      break;
  }

  const bool isEhlo = line.size() >= 4 && IsEqualNoCase(std::string_view(line).substr(0, 4), "EHLO");
  const std::optional<std::string> reply = RelayReply(isEhlo);
  if (!reply) return false;
  m_inSasl = saslLine && reply->starts_with("334");
  if (kind == SmtpCmd_Quit) return false;
  if (kind == SmtpCmd_Data && IsPositive(*reply)) {
    // A refused DATA has no body to follow: the client goes on with
    // commands, and the server sends no second reply.
    if (!RelayBody()) return false;
    return RelayReply().has_value();
  }
  return true;
}

void CSMTPSocketThread::HandleMailTo(const std::string& line, const std::string& argument) {
  m_blocked = false;
  m_blockedAccount.clear();
  const std::optional<std::string> account = BracketedAddress(argument);
  if (!account) {
    m_blocked = true;
  } else if (m_questions.ShouldBlockEmailAccount(*account)) {
    m_blocked = true;
    m_blockedAccount = *account;
  }
  SendToServer(line, "HandleMailTo");
}

bool CSMTPSocketThread::ShouldBlockRecipient(const std::string& line, const std::string& argument) {
  const std::optional<std::string> recipient = BracketedAddress(argument);
  if (m_blocked) {
    SendToClient(kSmtpConnectionRefusal, "ShouldBlockRecipient");
    Log("CSMTPSocketThread::ShouldBlockRecipient() - Account <" + m_blockedAccount + "> BLOCKED. " +
        std::to_string(kSmtpConnectionRefusal.size()) + " bytes sent to client socket (" +
        std::to_string(m_client.Handle()) + ")");
    TerminateConnection();
    return true;
  }
  const bool refused = !recipient || m_questions.ShouldBlockEmailAddress(false, argument);
  if (refused) {
    SendToClient(kSmtpRecipientRefusal, "ShouldBlockRecipient");
    Log("CSMTPSocketThread::ShouldBlockRecipient() - Email to <" + recipient.value_or("") + "> BLOCKED. " +
        std::to_string(kSmtpRecipientRefusal.size()) + " bytes sent to client socket (" +
        std::to_string(m_client.Handle()) + ")");
    TerminateConnection();
    m_blocked = true;
    return true;
  }
  SendToServer(line, "ShouldBlockRecipient");
  return false;
}

void CSMTPSocketThread::TerminateConnection() {
  m_server.SendAll("QUIT\r\n");
  Log("CSMTPSocketThread::TerminateConnection() - Sent 6 bytes to server socket (" +
      std::to_string(m_server.Handle()) + "): QUIT\r\n");
  // The server's "221" answers our QUIT, not a command of the client's: it
  // is dropped so the client's replies stay in step.
  DropServer();
  m_terminated = true;
}

std::optional<std::string> CSMTPSocketThread::RelayReply(bool isEhlo) {
  std::string reply;
  if (m_serverReader.ReadSmtpReply(reply, kServerLineLimit) != CMailReader::Result::Line) return std::nullopt;
  Log("CSMTPSocketThread::SendCommandToServer() - Received " + std::to_string(reply.size()) +
      " bytes from server socket (" + std::to_string(m_server.Handle()) + "): " + reply);
  if (isEhlo && IsPositive(reply)) {
    if (!SendToClient(WithoutUnrelayableExtensions(reply), "SendCommandToServer")) return std::nullopt;
  } else if (!SendToClient(reply, "SendCommandToServer")) {
    return std::nullopt;
  }
  return reply;
}

bool CSMTPSocketThread::RelayBody() {
  CTerminatorScanner scanner(true, false);
  std::string piece;
  while (!scanner.Done()) {
    if (!ReadTerminatedPiece(m_clientReader, scanner, piece)) return false;
    if (!m_server.SendAll(piece)) return false;
    Log("CSMTPSocketThread::SendCommandToServer() - Sent " + std::to_string(piece.size()) +
        " bytes to server socket (" + std::to_string(m_server.Handle()) + ")");
    piece.clear();
  }
  return true;
}

void CSMTPSocketThread::SkipBdatChunk(const std::string& argument) {
  // "BDAT <size> [LAST]": the chunk's bytes follow the line at once and
  // must not be read as commands.
  std::uint64_t size = 0;
  const std::string_view text(argument);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  (void)end;
  if (error != std::errc()) return;
  std::string data;
  while (size > 0) {
    data.clear();
    if (!m_clientReader.ReadSome(data)) return;
    if (data.size() > size) {
      m_clientReader.Unread(std::string_view(data).substr(size));
      size = 0;
    } else {
      size -= data.size();
    }
  }
}

}  // namespace core::service::mail
