// CSMTPSocketThread: relays one SMTP connection. The sender of every MAIL
// command and every RCPT recipient are checked with the user's client, by
// the address alone (never the parameters after it); a refused sender or
// recipient, an address or a line that cannot be read with certainty, is
// answered with a 533 reply, the server's side is ended with QUIT, and
// every later command is answered here. STARTTLS, BDAT and the old SEND,
// SOML and SAML are refused, and the EHLO reply leaves out STARTTLS,
// CHUNKING and BINARYMIME, since a line relay cannot carry them. Command
// lines go to the server as the relay read them (CSMTPCommand::ServerLine);
// message bodies pass with every line end made CR LF (CSmtpBodyScanner),
// so the server's end of data is the relay's.
#pragma once

#include "core/service/mail/mail_relay.h"
#include "core/service/mail/smtp_body.h"
#include "core/service/mail/smtp_command.h"

namespace core::service::mail {

inline constexpr std::string_view kSmtpConnectionRefusal =
    "533 Connection to mail server blocked by Kinshield Email Filtering--Your administrator must add this account "
    "to your list of approved email accounts.\r\n";
inline constexpr std::string_view kSmtpRecipientRefusal =
    "533 Email recipient blocked by Kinshield Email Filtering--Your administrator must add this recipient to your "
    "list of approved email contacts.\r\n";
inline constexpr std::string_view kSmtpStartTlsRefused = "454 4.7.0 TLS not available due to temporary reason\r\n";
inline constexpr std::string_view kSmtpBdatRefused = "502 5.5.1 BDAT not available\r\n";
inline constexpr std::string_view kSmtpLegacyRefused = "502 5.5.1 Command not available\r\n";
inline constexpr std::string_view kSmtpLineTooLong = "500 5.5.2 Line too long\r\n";
inline constexpr std::string_view kSmtpLocalQuit = "221 2.0.0 Bye\r\n";
// RFC 5321: a command line is at most 512 octets with its CRLF; AUTH
// lines and SASL responses may be longer.
inline constexpr std::size_t kSmtpCommandLimit = 512;

class CSMTPSocketThread : public CMailRelay {
 public:
  CSMTPSocketThread(std::unique_ptr<IMailStream> client, IMailQuestions& questions, IMailConnector& connector,
                    std::optional<platform::tcp::Destination> server)
      : CMailRelay("CSMTPSocketThread", std::move(client), questions, connector, std::move(server)) {}
  ~CSMTPSocketThread() override { Stop(); }

 protected:
  bool RelayGreeting() override;
  bool HandleLine(const std::string& line) override;
  std::string_view LineTooLongReply() const override { return kSmtpLineTooLong; }
  bool TerminatedByParentalControl() const override { return m_blocked; }
  bool InBody() const override { return m_inBody; }
  bool BodyStep() override;

 private:
  void HandleMailTo(const CSMTPCommand& command);
  // True when the recipient was refused (the line did not go to the server).
  bool ShouldBlockRecipient(const CSMTPCommand& command);
  // Answers a line that cannot be read with certainty: refused, and the
  // server's side ends.
  bool RefuseUnreadable();
  // A line answering the server's SASL "334" prompt.
  bool HandleSaslLine(const std::string& line);
  void TerminateConnection();
  // Reads the server's reply and passes it on; none when the server is gone.
  std::optional<std::string> RelayReply(bool isEhlo = false);
  void SkipBdatChunk(const std::string& argument);

  CSmtpBodyScanner m_body;
  bool m_inBody = false;      // DATA was accepted: the client's bytes are the message
  bool m_blocked = false;
  std::string m_blockedAccount;
  bool m_terminated = false;  // the server's side was ended with QUIT
  bool m_inSasl = false;      // the server waits for a SASL response line
};

}  // namespace core::service::mail
