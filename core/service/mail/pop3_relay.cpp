#include "core/service/mail/pop3_relay.h"

#include "core/service/helpers/core_text.h"

namespace core::service::mail {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && IsEqualNoCase(text.substr(0, prefix.size()), prefix);
}

// The CAPA list without the capabilities a line relay cannot carry.
std::string WithoutStls(const std::string& answer) {
  std::string kept;
  std::size_t at = 0;
  while (at < answer.size()) {
    const std::size_t end = answer.find('\n', at);
    const std::size_t next = end == std::string::npos ? answer.size() : end + 1;
    const std::string_view line(answer.data() + at, next - at);
    std::string_view word = line.substr(0, line.find_first_of(" \r\n"));
    if (!IsEqualNoCase(word, "STLS")) kept += line;
    at = next;
  }
  return kept;
}

}  // namespace

bool CPOP3SocketThread::RelayGreeting() {
  std::string greeting;
  if (m_serverReader.ReadLine(greeting, kServerLineLimit) != CMailReader::Result::Line) return false;
  Log("CPOP3SocketThread::SendWelcomeMessage() - Welcome: " + greeting);
  return SendToClient(greeting, "SendWelcomeMessage");
}

bool CPOP3SocketThread::HandleLine(const std::string& line) {
  if (m_serverDropped) {
    // The server's side ended with the refused account; the client hears
    // the refusal until it quits.
    CP3PXCommand probe;
    if (probe.GetClientPop3Command(line) == Pop3Cmd_Quit) {
      SendToClient("+OK\r\n", "HandleClientData");
      return false;
    }
    return SendToClient(kPop3AccountBlocked, "HandleClientData");
  }

  const std::int32_t kind = m_command.GetClientPop3Command(line);
  Log("CP3PXCommand::GetClientPop3Command() - Command received: " +
      (m_command.CarriesSecret() ? std::string("(credentials not shown)") : line));
  const bool saslLine = m_command.CarriesSecret() || kind == Pop3Cmd_AuthPlain;
  if (!saslLine && line.size() > kPop3CommandLimit) return SendToClient(kPop3LineTooLong, "HandleClientData");
  m_filter.Reset();

  if (kind == Pop3Cmd_Stls) return SendToClient(kPop3StlsRefused, "HandleClientData");
  if (kind == Pop3Cmd_User) {
    if (HandleUser(line, m_command.GetArgument())) return true;
  } else {
    if (!SendToServer(line, "SendCommandToServer", m_command.CarriesSecret())) return false;
  }
  if (!RelayAnswer(kind, m_command.MultiLine())) return false;
  return kind != Pop3Cmd_Quit;
}

bool CPOP3SocketThread::HandleUser(const std::string& line, const std::string& account) {
  if (!account.empty()) {
    m_terminatedByParentalControl =
        IsEqualNoCase(account, kRejectAccount) || m_questions.ShouldBlockEmailAccount(account);
  }
  if (!m_terminatedByParentalControl) {
    SendToServer(line, "HandleUser", m_command.CarriesSecret());
    return false;
  }
  SendToClient(kPop3AccountBlocked, "HandleUser");
  Log("CPOP3SocketThread::HandleUser() - Account <" + account + "> blocked. " +
      std::to_string(kPop3AccountBlocked.size()) + " bytes sent to client socket (" +
      std::to_string(m_client.Handle()) + ")");
  m_server.SendAll("quit\r\n");
  Log("CPOP3SocketThread::HandleUser() - Forced QUIT on the server socket (" + std::to_string(m_server.Handle()) +
      ")");
  // Its answer to the quit is not the client's: the client already has
  // its one answer to the login line.
  DropServer();
  m_serverDropped = true;
  return true;
}

bool CPOP3SocketThread::RelayAnswer(std::int32_t kind, bool multiLine) {
  std::string status;
  if (m_serverReader.ReadLine(status, kServerLineLimit) != CMailReader::Result::Line) return false;
  Log("CPOP3SocketThread::SendCommandToServer() - Received " + std::to_string(status.size()) +
      " bytes from server socket (" + std::to_string(m_server.Handle()) + "): " + status);
  if (kind == Pop3Cmd_AuthPlain && !status.starts_with("+")) {
    // No credentials prompt: the next line is a command again.
    m_command = CP3PXCommand();
  }
  // An error answer is one line, also to a command whose success is
  // multi-line, and it passes unchanged.
  if (!multiLine || StartsWithNoCase(status, "-ERR")) return SendToClient(status, "SendCommandToServer");
  return RelayMultiLine(kind, std::move(status));
}

bool CPOP3SocketThread::RelayMultiLine(std::int32_t kind, std::string statusLine) {
  CTerminatorScanner scanner(false, true);
  std::string piece;
  scanner.Feed(statusLine, piece);
  if (kind == Pop3Cmd_Capa) {
    // The list is short: take it whole so lines can be left out.
    bool whole = true;
    while (!scanner.Done() && whole) whole = ReadTerminatedPiece(m_serverReader, scanner, piece);
    return SendToClient(WithoutStls(piece), "SendCommandToServer") && whole;
  }
  for (;;) {
    const bool whole = ReadTerminatedPiece(m_serverReader, scanner, piece);
    const bool last = !whole || scanner.Done();
    if (kind == Pop3Cmd_Retr || kind == Pop3Cmd_Top) {
      const int verdict = m_filter.FilterChunk(m_questions, piece, last);
      if (verdict != Pop3Verdict_Undecided || last) {
        if (!SendToClient(m_filter.Message(), "HandleRetrieve")) return false;
      }
    } else if (!SendToClient(piece, "SendCommandToServer")) {
      return false;
    }
    piece.clear();
    if (last) return whole;
  }
}

}  // namespace core::service::mail
