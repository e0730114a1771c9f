// CSMTPCommand: reads one SMTP command line of the mail client: the command
// word decides the kind, the argument is the text after it. The bracketed
// address of MAIL and RCPT arguments is found by BracketedAddress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::service::mail {

enum SmtpCommandKind : std::int32_t {
  SmtpCmd_Mail = 21,
  SmtpCmd_Rcpt = 22,
  SmtpCmd_Data = 23,   // followed by the message body
  SmtpCmd_StartTls = 24,  // a line relay cannot carry TLS
  SmtpCmd_Bdat = 25,      // nor chunks of counted bytes
  SmtpCmd_Auth = 26,
  SmtpCmd_Quit = 90,
  SmtpCmd_Other = -1,
};

// The text between the first "<" of `argument` and the first ">" after it;
// none when either is missing.
std::optional<std::string> BracketedAddress(std::string_view argument);

class CSMTPCommand {
 public:
  std::int32_t GetClientSmtpCommand(std::string_view line);
  std::int32_t Kind() const { return m_kind; }
  bool MultiLine() const { return m_multiLine; }
  std::string GetArgument() const { return m_argument; }

 private:
  std::int32_t m_kind = SmtpCmd_Other;
  bool m_multiLine = false;
  std::string m_argument;
};

}  // namespace core::service::mail
