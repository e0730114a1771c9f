// CSMTPCommand: reads one SMTP command line of the mail client as the
// servers read it (MailCommandLine: blanks and tabs before and between the
// words, the command word in any case), and for MAIL and RCPT the one
// address the server acts on: the path after "FROM:" or "TO:" (any case,
// blanks allowed after the colon), bracketed or bare, apart from the
// parameters after it. A path that the relay cannot read with certainty
// gives no address, and the relay refuses the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::service::mail {

enum SmtpCommandKind : std::int32_t {
  SmtpCmd_Mail = 21,
  SmtpCmd_Rcpt = 22,
  SmtpCmd_Data = 23,      // followed by the message body
  SmtpCmd_StartTls = 24,  // a line relay cannot carry TLS
  SmtpCmd_Bdat = 25,      // nor chunks of counted bytes
  SmtpCmd_Auth = 26,
  SmtpCmd_Legacy = 27,    // SEND, SOML, SAML: transactions of their own, never checked
  SmtpCmd_Quit = 90,
  SmtpCmd_Other = -1,
};

// The path of a MAIL or RCPT argument: `keyword` ("FROM:" or "TO:", any
// case) with blanks allowed after it, then "<address>" or a bare address,
// then nothing or a blank and the parameters.
struct SmtpPath {
  std::string address;     // as written ("" for "<>")
  std::string parameters;  // as written, without the blanks around them
};
// None when the argument is not of that form or the address is no plain
// address (IsPlainAddress).
std::optional<SmtpPath> ReadSmtpPath(std::string_view argument, std::string_view keyword);

class CSMTPCommand {
 public:
  std::int32_t GetClientSmtpCommand(std::string_view line);
  std::int32_t Kind() const { return m_kind; }
  bool MultiLine() const { return m_multiLine; }
  // False when the line holds a byte some server reads otherwise.
  bool Readable() const { return m_readable; }
  // The command word in upper case.
  const std::string& Verb() const { return m_verb; }
  std::string GetArgument() const { return m_argument; }
  // MAIL and RCPT: the path, none when it cannot be read with certainty.
  const std::optional<SmtpPath>& Path() const { return m_path; }
  // The line as the relay sends it to the server: the command word, one
  // blank, the argument (for MAIL and RCPT rebuilt from the path read),
  // CR LF; so the server reads the line as the relay did.
  std::string ServerLine() const;

 private:
  std::int32_t m_kind = SmtpCmd_Other;
  bool m_multiLine = false;
  bool m_readable = false;
  std::string m_verb;
  std::string m_argument;
  std::optional<SmtpPath> m_path;
};

}  // namespace core::service::mail
