#include "core/service/mail/smtp_relay.h"

#include <charconv>

#include "core/service/helpers/core_text.h"
#include "core/service/mail/mail_address.h"
#include "core/service/mail/mail_command_line.h"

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
  if (m_serverReader.ReadSmtpReply(greeting, kServerReplyLimit) != CMailReader::Result::Line) return false;
  Log("CSMTPSocketThread::SendWelcomeMessage() - Welcome: " + greeting);
  return SendToClient(greeting, "SendWelcomeMessage");
}

bool CSMTPSocketThread::HandleLine(const std::string& line) {
  if (m_inSasl && !m_terminated) return HandleSaslLine(line);
  CSMTPCommand command;
  const std::int32_t kind = command.GetClientSmtpCommand(line);
  const std::string argument = command.GetArgument();
  const bool saslLine = kind == SmtpCmd_Auth;
  Log("CSMTPSocketThread::HandleClientData() - Command received: " +
      (saslLine || !command.Readable() ? std::string("(credentials not shown)") : line));

  if (m_terminated) {
    // The server's side is over; the client is told so until it quits.
    if (kind == SmtpCmd_Quit) {
      SendToClient(kSmtpLocalQuit, "HandleClientData");
      return false;
    }
    return SendToClient(kSmtpConnectionRefusal, "HandleClientData");
  }
  if (!command.Readable()) return RefuseUnreadable();
  if (!saslLine && line.size() > kSmtpCommandLimit) return SendToClient(kSmtpLineTooLong, "HandleClientData");

  switch (kind) {
    case SmtpCmd_StartTls:
      return SendToClient(kSmtpStartTlsRefused, "HandleClientData");
    case SmtpCmd_Bdat:
      SkipBdatChunk(argument);
      return SendToClient(kSmtpBdatRefused, "HandleClientData");
    case SmtpCmd_Legacy:
      return SendToClient(kSmtpLegacyRefused, "HandleClientData");
    case SmtpCmd_Mail:
      HandleMailTo(command);
      break;
    case SmtpCmd_Rcpt:
      if (ShouldBlockRecipient(command)) return true;
      break;
    default:
      SendToServer(command.ServerLine(), "SendCommandToServer", saslLine);
      break;
  }

  const std::optional<std::string> reply = RelayReply(command.Verb() == "EHLO");
  if (!reply) return false;
  m_inSasl = saslLine && reply->starts_with("334");
  if (kind == SmtpCmd_Quit) return false;
  // Only "354" opens a body; after any other reply to DATA the client goes
  // on with commands, and the server sends no second reply.
  if (kind == SmtpCmd_Data && reply->starts_with("3")) {
    m_body = CSmtpBodyScanner();
    m_inBody = true;
  }
  return true;
}

bool CSMTPSocketThread::HandleSaslLine(const std::string& line) {
  Log("CSMTPSocketThread::HandleClientData() - Command received: (credentials not shown)");
  // A server that ends lines elsewhere would read a command out of it.
  if (!SplitCommandLine(line).readable) return RefuseUnreadable();
  SendToServer(WithCrLf(line), "SendCommandToServer", true);
  const std::optional<std::string> reply = RelayReply();
  if (!reply) return false;
  m_inSasl = reply->starts_with("334");
  return true;
}

bool CSMTPSocketThread::RefuseUnreadable() {
  SendToClient(kSmtpConnectionRefusal, "HandleClientData");
  Log("CSMTPSocketThread::HandleClientData() - A command line that cannot be read with certainty BLOCKED.");
  TerminateConnection();
  m_blocked = true;
  return true;
}

bool CSMTPSocketThread::BodyStep() {
  std::string data;
  // A client gone before the end of data sends nothing the server would
  // take as a message: the relay ends, and the server's side with it.
  if (!m_clientReader.ReadSome(data)) return false;
  std::string out;
  const std::size_t taken = m_body.Feed(data, out);
  if (taken < data.size()) m_clientReader.Unread(std::string_view(data).substr(taken));
  if (!m_server.SendAll(out)) return false;
  if (LogOn()) {
    Log("CSMTPSocketThread::SendCommandToServer() - Sent " + std::to_string(out.size()) +
        " bytes to server socket (" + std::to_string(m_server.Handle()) + ")");
  }
  if (!m_body.Done()) return true;
  m_inBody = false;
  return RelayReply().has_value();
}

void CSMTPSocketThread::HandleMailTo(const CSMTPCommand& command) {
  m_blocked = false;
  m_blockedAccount.clear();
  if (!command.Path()) {
    // No sender that can be read: blocked unasked, refused at the first
    // RCPT.
    m_blocked = true;
  } else {
    const std::string account = FoldCase(command.Path()->address);
    if (m_questions.ShouldBlockEmailAccount(account)) {
      m_blocked = true;
      m_blockedAccount = account;
    }
  }
  SendToServer(command.ServerLine(), "HandleMailTo");
}

bool CSMTPSocketThread::ShouldBlockRecipient(const CSMTPCommand& command) {
  const std::optional<SmtpPath>& path = command.Path();
  if (m_blocked) {
    SendToClient(kSmtpConnectionRefusal, "ShouldBlockRecipient");
    Log("CSMTPSocketThread::ShouldBlockRecipient() - Account <" + m_blockedAccount + "> BLOCKED. " +
        std::to_string(kSmtpConnectionRefusal.size()) + " bytes sent to client socket (" +
        std::to_string(m_client.Handle()) + ")");
    TerminateConnection();
    return true;
  }
  // The client is asked about the address alone, in the shape of an RCPT
  // argument: it looks for approved addresses anywhere in the text, and a
  // parameter such as ORCPT may name anyone.
  const std::string recipient = path ? FoldCase(path->address) : std::string();
  const bool refused =
      recipient.empty() || m_questions.ShouldBlockEmailAddress(false, "TO:<" + recipient + ">");
  if (refused) {
    SendToClient(kSmtpRecipientRefusal, "ShouldBlockRecipient");
    Log("CSMTPSocketThread::ShouldBlockRecipient() - Email to <" + recipient + "> BLOCKED. " +
        std::to_string(kSmtpRecipientRefusal.size()) + " bytes sent to client socket (" +
        std::to_string(m_client.Handle()) + ")");
    TerminateConnection();
    m_blocked = true;
    return true;
  }
  SendToServer(command.ServerLine(), "ShouldBlockRecipient");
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
  if (m_serverReader.ReadSmtpReply(reply, kServerReplyLimit) != CMailReader::Result::Line) return std::nullopt;
  Log("CSMTPSocketThread::SendCommandToServer() - Received " + std::to_string(reply.size()) +
      " bytes from server socket (" + std::to_string(m_server.Handle()) + "): " + reply);
  if (isEhlo && IsPositive(reply)) {
    if (!SendToClient(WithoutUnrelayableExtensions(reply), "SendCommandToServer")) return std::nullopt;
  } else if (!SendToClient(reply, "SendCommandToServer")) {
    return std::nullopt;
  }
  return reply;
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
