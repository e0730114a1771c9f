#include "core/service/mail/pop3_command.h"

#include <vector>

#include "common/text/base64.h"
#include "core/service/helpers/core_text.h"
#include "core/service/mail/mail_address.h"
#include "core/service/mail/mail_command_line.h"

namespace core::service::mail {
namespace {

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsMailBlank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !IsMailBlank(text[at])) ++at;
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whole groups of four, padding only at the end: what every decoder reads
// alike (a lenient one skips strangers another stops at).
bool IsStrictBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsBase64Char(text[i])) return false;
  }
  return true;
}

std::string Joined(std::string_view verb, const std::vector<std::string_view>& words) {
  std::string line(verb);
  for (const std::string_view word : words) {
    line += ' ';
    line += word;
  }
  line += "\r\n";
  return line;
}

}  // namespace

std::string AccountFromPlainCredentials(std::string_view base64) {
  if (!IsStrictBase64(base64)) return std::string(kRejectAccount);
  const std::string decoded = common::text::Base64Decode(base64);
  if (decoded.size() >= 1024) return std::string(kRejectAccount);
  const std::size_t first = decoded.find('\0');
  const std::size_t second = first == std::string::npos ? std::string::npos : decoded.find('\0', first + 1);
  if (second == std::string::npos || decoded.find('\0', second + 1) != std::string::npos) {
    return std::string(kRejectAccount);
  }
  const std::string_view authzid(decoded.data(), first);
  const std::string_view authcid(decoded.data() + first + 1, second - first - 1);
  if (authcid.empty()) return std::string(kRejectAccount);
  // A server logs in the authorisation identity when one is given (a
  // master user's login): only the same name may stand there.
  if (!authzid.empty() && !IsEqualNoCase(authzid, authcid)) return std::string(kRejectAccount);
  return FoldCase(authcid);
}

void CP3PXCommand::Reject() {
  m_kind = Pop3Cmd_User;
  m_argument.assign(kRejectAccount);
  m_serverLine.clear();
}

std::int32_t CP3PXCommand::GetClientPop3Command(std::string_view line) {
  m_multiLine = false;
  m_carriesSecret = false;
  m_serverLine.clear();
  const MailCommandLine split = SplitCommandLine(line);
  m_argument = split.argument;

  if (m_awaitingPlain) return ReadPlainAnswer(line, split.readable);
  if (!split.readable) {
    // It may hold a password: it is not logged either.
    m_carriesSecret = true;
    Reject();
    return m_kind;
  }

  const std::vector<std::string_view> words = Words(split.argument);
  const std::string& verb = split.verb;
  m_serverLine = Joined(verb, words);
  if (ReadTableVerb(verb, words)) return m_kind;
  if (verb == "USER") return ReadUser(words);
  if (verb == "APOP") return ReadApop(words);
  if (verb == "PASS") return ReadPass(line);
  if (verb == "AUTH") return ReadAuth(words);
  m_kind = Pop3Cmd_Unknown;
  m_serverLine.clear();
  return m_kind;
}

std::int32_t CP3PXCommand::ReadPlainAnswer(std::string_view line, bool readable) {
  // Whatever the line says, it answers the server's "+ " prompt.
  m_awaitingPlain = false;
  m_carriesSecret = true;
  m_kind = Pop3Cmd_User;
  const std::string_view text = TrimBlanks(WithoutLineEnd(line));
  if (!readable) {
    Reject();
  } else if (text == "*") {
    m_argument.clear();  // the client gives up; the server answers -ERR
    m_serverLine = "*\r\n";
  } else {
    m_argument = AccountFromPlainCredentials(text);
    m_serverLine = std::string(text) + "\r\n";
  }
  return m_kind;
}

bool CP3PXCommand::ReadTableVerb(std::string_view verb, const std::vector<std::string_view>& words) {
  struct Known {
    std::string_view verb;
    Pop3CommandKind kind;
    bool multiLine;         // with no argument
    bool multiWithArgument;  // with one
  };
  static constexpr Known kKnown[] = {
      {"LIST", Pop3Cmd_List, true, false},   {"UIDL", Pop3Cmd_Uidl, true, false}, {"RETR", Pop3Cmd_Retr, true, true},
      {"TOP", Pop3Cmd_Top, true, true},      {"CAPA", Pop3Cmd_Capa, true, true},  {"DELE", Pop3Cmd_Dele, false, false},
      {"QUIT", Pop3Cmd_Quit, false, false},  {"STLS", Pop3Cmd_Stls, false, false}, {"STAT", Pop3Cmd_Other, false, false},
      {"NOOP", Pop3Cmd_Other, false, false}, {"RSET", Pop3Cmd_Other, false, false}, {"LAST", Pop3Cmd_Other, false, false},
      {"UTF8", Pop3Cmd_Other, false, false}, {"LANG", Pop3Cmd_Other, true, false},
  };
  for (const Known& known : kKnown) {
    if (verb != known.verb) continue;
    m_kind = known.kind;
    m_multiLine = words.empty() ? known.multiLine : known.multiWithArgument;
    return true;
  }
  return false;
}

std::int32_t CP3PXCommand::ReadUser(const std::vector<std::string_view>& words) {
  m_kind = Pop3Cmd_User;
  if (words.size() > 1) {
    Reject();
  } else {
    m_argument = words.empty() ? std::string() : FoldCase(words.front());
  }
  return m_kind;
}

std::int32_t CP3PXCommand::ReadApop(const std::vector<std::string_view>& words) {
  // "APOP name digest": the name is the account, like USER's.
  m_kind = Pop3Cmd_User;
  if (words.size() != 2) {
    Reject();
  } else {
    m_argument = FoldCase(words.front());
  }
  return m_kind;
}

std::int32_t CP3PXCommand::ReadPass(std::string_view line) {
  // The password is the rest of the line as it came, blanks and all; a
  // PASS answer is one line on every server.
  m_kind = Pop3Cmd_Other;
  m_carriesSecret = true;
  m_serverLine = WithCrLf(line);
  return m_kind;
}

std::int32_t CP3PXCommand::ReadAuth(const std::vector<std::string_view>& words) {
  if (words.empty()) {
    // Servers answer a bare AUTH with their mechanisms, one a line (or a
    // one-line -ERR, which ends any answer).
    m_kind = Pop3Cmd_Other;
    m_multiLine = true;
    return m_kind;
  }
  m_carriesSecret = true;
  const bool plain = IsEqualNoCase(words.front(), "PLAIN");
  if (plain && words.size() == 1) {
    m_kind = Pop3Cmd_AuthPlain;
    m_awaitingPlain = true;
    m_serverLine = "AUTH PLAIN\r\n";
    return m_kind;
  }
  m_kind = Pop3Cmd_User;
  if (plain && words.size() == 2) {
    m_argument = AccountFromPlainCredentials(words[1]);
    m_serverLine = "AUTH PLAIN " + std::string(words[1]) + "\r\n";
  } else {
    // Mechanisms whose account cannot be read on the way are refused.
    Reject();
  }
  return m_kind;
}

}  // namespace core::service::mail
