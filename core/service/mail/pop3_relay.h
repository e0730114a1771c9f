// CPOP3SocketThread: relays one POP3 connection. Logins (USER, APOP, AUTH)
// are checked with the user's client before they reach the server; a
// refused account, and a line that cannot be read with certainty, end the
// server's side, and every later command is answered here. Each retrieved
// message (RETR, TOP) goes through the sender filter. STLS is refused, and
// STLS is taken out of the server's CAPA list, since TLS cannot pass a line
// relay that reads the commands; a command the relay does not know is
// answered here, since the shape of its answer is unknown. Lines go to the
// server as the relay read them (CP3PXCommand::ServerLine).
#pragma once

#include "core/service/mail/mail_relay.h"
#include "core/service/mail/pop3_command.h"
#include "core/service/mail/pop3_filter.h"

namespace core::service::mail {

inline constexpr std::string_view kPop3AccountBlocked = "-ERR Connection blocked by Kinshield Email Filtering\r\n";
inline constexpr std::string_view kPop3StlsRefused = "-ERR STLS not available\r\n";
inline constexpr std::string_view kPop3LineTooLong = "-ERR Command line too long\r\n";
inline constexpr std::string_view kPop3UnknownCommand = "-ERR Unknown command\r\n";
// RFC 2449: a command line is at most 255 octets with its CRLF; SASL lines
// may be longer.
inline constexpr std::size_t kPop3CommandLimit = 255;

class CPOP3SocketThread : public CMailRelay {
 public:
  CPOP3SocketThread(std::unique_ptr<IMailStream> client, IMailQuestions& questions, IMailConnector& connector,
                    std::optional<platform::tcp::Destination> server)
      : CMailRelay("CPOP3SocketThread", std::move(client), questions, connector, std::move(server)) {}
  ~CPOP3SocketThread() override { Stop(); }

 protected:
  bool RelayGreeting() override;
  bool HandleLine(const std::string& line) override;
  std::string_view LineTooLongReply() const override { return kPop3LineTooLong; }
  bool TerminatedByParentalControl() const override { return m_terminatedByParentalControl; }

 private:
  // True when the account was refused (the line did not go to the server).
  bool HandleUser(const std::string& line, const std::string& account);
  // Relays the server's answer to the command just sent; false when the
  // server is gone.
  bool RelayAnswer(std::int32_t kind, bool multiLine);
  bool RelayMultiLine(std::int32_t kind, std::string statusLine);
  // The CAPA list line by line, without what a line relay cannot carry.
  bool RelayCapabilities(std::string statusLine);

  CP3PXCommand m_command;
  CPOP3Filter m_filter;
  bool m_terminatedByParentalControl = false;
};

}  // namespace core::service::mail
