#include "core/service/mail/smtp_command.h"

#include "core/service/helpers/core_text.h"
#include "core/service/mail/mail_address.h"
#include "core/service/mail/mail_command_line.h"

namespace core::service::mail {

std::optional<SmtpPath> ReadSmtpPath(std::string_view argument, std::string_view keyword) {
  if (argument.size() < keyword.size() || !IsEqualNoCase(argument.substr(0, keyword.size()), keyword)) {
    return std::nullopt;
  }
  std::string_view rest = argument.substr(keyword.size());
  while (!rest.empty() && IsMailBlank(rest.front())) rest.remove_prefix(1);
  std::string_view address;
  std::size_t end = 0;
  if (!rest.empty() && rest.front() == '<') {
    end = rest.find('>');
    if (end == std::string_view::npos) return std::nullopt;
    address = rest.substr(1, end - 1);
    ++end;
    // "<>" is the null sender of bounces.
    if (!address.empty() && !IsPlainAddress(address)) return std::nullopt;
  } else {
    while (end < rest.size() && !IsMailBlank(rest[end])) ++end;
    address = rest.substr(0, end);
    if (!IsPlainAddress(address)) return std::nullopt;
  }
  // The parameters are apart from the address; anything stuck to it makes
  // a token that servers read each their own way.
  if (end < rest.size() && !IsMailBlank(rest[end])) return std::nullopt;
  return SmtpPath{std::string(address), std::string(TrimBlanks(rest.substr(end)))};
}

std::string CSMTPCommand::ServerLine() const {
  std::string line = m_verb;
  if (m_path) {
    line += m_kind == SmtpCmd_Mail ? " FROM:<" : " TO:<";
    line += m_path->address;
    line += '>';
    if (!m_path->parameters.empty()) line += ' ' + m_path->parameters;
  } else if (!m_argument.empty()) {
    line += ' ' + m_argument;
  }
  line += "\r\n";
  return line;
}

std::int32_t CSMTPCommand::GetClientSmtpCommand(std::string_view line) {
  MailCommandLine split = SplitCommandLine(line);
  m_readable = split.readable;
  m_verb = std::move(split.verb);
  m_argument = std::move(split.argument);
  m_path.reset();
  struct Known {
    std::string_view verb;
    SmtpCommandKind kind;
  };
  static constexpr Known kKnown[] = {
      {"MAIL", SmtpCmd_Mail},         {"RCPT", SmtpCmd_Rcpt}, {"DATA", SmtpCmd_Data},   {"STARTTLS", SmtpCmd_StartTls},
      {"BDAT", SmtpCmd_Bdat},         {"AUTH", SmtpCmd_Auth}, {"QUIT", SmtpCmd_Quit},   {"SEND", SmtpCmd_Legacy},
      {"SOML", SmtpCmd_Legacy},       {"SAML", SmtpCmd_Legacy},
  };
  m_kind = SmtpCmd_Other;
  for (const Known& known : kKnown) {
    if (m_verb == known.verb) m_kind = known.kind;
  }
  m_multiLine = m_kind == SmtpCmd_Data;
  if (m_readable && m_kind == SmtpCmd_Mail) m_path = ReadSmtpPath(m_argument, "FROM:");
  if (m_readable && m_kind == SmtpCmd_Rcpt) m_path = ReadSmtpPath(m_argument, "TO:");
  return m_kind;
}

}  // namespace core::service::mail
