#include "core/service/mail/smtp_command.h"

#include "core/service/helpers/core_text.h"

namespace core::service::mail {

std::optional<std::string> BracketedAddress(std::string_view argument) {
  const std::size_t open = argument.find('<');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = argument.find('>', open);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(argument.substr(open + 1, close - open - 1));
}

std::int32_t CSMTPCommand::GetClientSmtpCommand(std::string_view line) {
  m_multiLine = false;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  m_argument.clear();
  if (blank != std::string_view::npos) {
    std::string_view rest = line.substr(blank);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    m_argument.assign(rest);
  }
  struct Known {
    std::string_view word;
    SmtpCommandKind kind;
  };
  static constexpr Known kKnown[] = {{"MAIL", SmtpCmd_Mail},         {"RCPT", SmtpCmd_Rcpt}, {"DATA", SmtpCmd_Data},
                                     {"STARTTLS", SmtpCmd_StartTls}, {"BDAT", SmtpCmd_Bdat}, {"AUTH", SmtpCmd_Auth},
                                     {"QUIT", SmtpCmd_Quit}};
  m_kind = SmtpCmd_Other;
  for (const Known& known : kKnown) {
    if (IsEqualNoCase(word, known.word)) m_kind = known.kind;
  }
  m_multiLine = m_kind == SmtpCmd_Data;
  return m_kind;
}

}  // namespace core::service::mail
