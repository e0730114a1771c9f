#include "common/text/compare.h"
#include "core/service/mail/pop3_relay.h"

#include "core/service/helpers/core_text.h"

namespace core::service::mail {
namespace {

bool IsTerminatorLine(std::string_view line) { return line == ".\r\n" || line == ".\n"; }

}  // namespace

bool CPOP3SocketThread::RelayGreeting() {
  std::string greeting;
  if (m_serverReader.ReadLine(greeting, kServerLineLimit) != CMailReader::Result::Line) return false;
  Log("CPOP3SocketThread::SendWelcomeMessage() - Welcome: " + greeting);
  return SendToClient(greeting, "SendWelcomeMessage");
}

bool CPOP3SocketThread::HandleLine(const std::string& line) {
  if (ServerDropped()) {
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
  if (kind == Pop3Cmd_Unknown) return SendToClient(kPop3UnknownCommand, "HandleClientData");
  if (kind == Pop3Cmd_User) {
    if (HandleUser(m_command.ServerLine(), m_command.GetArgument())) return true;
  } else {
    if (!SendToServer(m_command.ServerLine(), "SendCommandToServer", m_command.CarriesSecret())) return false;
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
  return true;
}

bool CPOP3SocketThread::RelayAnswer(std::int32_t kind, bool multiLine) {
  std::string status;
  if (m_serverReader.ReadLine(status, kServerLineLimit) != CMailReader::Result::Line) return false;
  Log("CPOP3SocketThread::SendCommandToServer() - Received " + std::to_string(status.size()) +
      " bytes from server socket (" + std::to_string(m_server.Handle()) + "): " + status);
  // No credentials prompt: the next line is a command again.
  if (kind == Pop3Cmd_AuthPlain && !status.starts_with("+")) m_command.CancelPlain();
  // An error answer is one line, also to a command whose success is
  // multi-line, and it passes unchanged.
  if (!multiLine || common::text::StartsWithNoCase(status, "-ERR")) return SendToClient(status, "SendCommandToServer");
  if (kind == Pop3Cmd_Capa) return RelayCapabilities(std::move(status));
  return RelayMultiLine(kind, std::move(status));
}

bool CPOP3SocketThread::RelayCapabilities(std::string statusLine) {
  if (!SendToClient(statusLine, "SendCommandToServer")) return false;
  std::string line;
  for (;;) {
    if (m_serverReader.ReadLine(line, kServerLineLimit) != CMailReader::Result::Line) return false;
    if (IsTerminatorLine(line)) return SendToClient(line, "SendCommandToServer");
    const std::string_view word = std::string_view(line).substr(0, line.find_first_of(" \t\r\n"));
    if (IsEqualNoCase(word, "STLS")) continue;
    if (!SendToClient(line, "SendCommandToServer")) return false;
  }
}

bool CPOP3SocketThread::RelayMultiLine(std::int32_t kind, std::string statusLine) {
  CTerminatorScanner scanner(false, true);
  std::string piece;
  scanner.Feed(statusLine, piece);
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
    if (last) {
      // What a held message took goes back before the relay waits again.
      m_filter.Reset();
      return whole;
    }
  }
}

}  // namespace core::service::mail
