#include "core/service/mail/pop3_command.h"

#include "common/text/base64.h"
#include "core/service/helpers/core_text.h"

namespace core::service::mail {
namespace {

std::string_view WithoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string AccountFromPlainCredentials(std::string_view base64) {
  const std::string decoded = common::text::Base64Decode(base64);
  if (decoded.size() >= 1024) return std::string(kRejectAccount);
  // The identity whose password is checked is the one the server logs in;
  // the authorisation identity before it may be empty or another name.
  const std::size_t first = decoded.find('\0');
  if (first == std::string::npos) return {};
  const std::size_t second = decoded.find('\0', first + 1);
  if (second == std::string::npos) return {};
  return decoded.substr(first + 1, second - first - 1);
}

std::int32_t CP3PXCommand::GetClientPop3Command(std::string_view line) {
  m_multiLine = false;
  m_carriesSecret = false;
  const std::string_view text = WithoutLineEnd(line);
  const std::size_t blank = text.find(' ');
  const std::string_view word = text.substr(0, blank);
  const std::string_view argument = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  m_argument.assign(argument);

  if (m_awaitingPlain) {
    // Whatever the line says, it answers the server's "+ " prompt.
    m_awaitingPlain = false;
    m_kind = Pop3Cmd_User;
    m_carriesSecret = true;
    m_argument = text == "*" ? std::string() : AccountFromPlainCredentials(text);
    return m_kind;
  }

  struct Known {
    std::string_view word;
    Pop3CommandKind kind;
    bool multiLine;
  };
  static constexpr Known kKnown[] = {
      {"USER", Pop3Cmd_User, false}, {"LIST", Pop3Cmd_List, true},  {"RETR", Pop3Cmd_Retr, true},
      {"TOP", Pop3Cmd_Top, true},    {"UIDL", Pop3Cmd_Uidl, true},  {"CAPA", Pop3Cmd_Capa, true},
      {"DELE", Pop3Cmd_Dele, false}, {"QUIT", Pop3Cmd_Quit, false}, {"STLS", Pop3Cmd_Stls, false},
  };
  for (const Known& known : kKnown) {
    if (!IsEqualNoCase(word, known.word)) continue;
    m_kind = known.kind;
    // LIST and UIDL with a message number answer one line.
    m_multiLine = known.multiLine && !((known.kind == Pop3Cmd_List || known.kind == Pop3Cmd_Uidl) && !argument.empty());
    return m_kind;
  }

  if (IsEqualNoCase(word, "APOP")) {
    // "APOP name digest": the name is the account, like USER's.
    m_kind = Pop3Cmd_User;
    m_argument.assign(argument.substr(0, argument.find(' ')));
    return m_kind;
  }
  if (IsEqualNoCase(word, "PASS")) {
    m_kind = Pop3Cmd_Other;
    m_carriesSecret = true;
    return m_kind;
  }
  if (IsEqualNoCase(word, "AUTH")) {
    if (argument.empty()) {
      // Servers answer a bare AUTH with their mechanisms, one a line.
      m_kind = Pop3Cmd_Other;
      m_multiLine = true;
      return m_kind;
    }
    const std::size_t mechanismEnd = argument.find(' ');
    const std::string_view mechanism = argument.substr(0, mechanismEnd);
    m_carriesSecret = true;
    if (IsEqualNoCase(mechanism, "PLAIN") && mechanismEnd == std::string_view::npos) {
      m_kind = Pop3Cmd_AuthPlain;
      m_awaitingPlain = true;
      return m_kind;
    }
    m_kind = Pop3Cmd_User;
    if (IsEqualNoCase(mechanism, "PLAIN")) {
      m_argument = AccountFromPlainCredentials(argument.substr(mechanismEnd + 1));
    } else {
      // Mechanisms whose account cannot be read on the way are refused.
      m_argument.assign(kRejectAccount);
    }
    return m_kind;
  }
  m_kind = Pop3Cmd_Other;
  return m_kind;
}

}  // namespace core::service::mail
