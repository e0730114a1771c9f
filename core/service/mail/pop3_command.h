// CP3PXCommand: reads one POP3 command line of the mail client: its kind,
// whether the server's answer is multi-line, and its argument. For the
// lines that log in it yields the account to ask about: USER's name,
// APOP's name, and the authentication identity of AUTH PLAIN credentials
// (given on the AUTH line or on the line after it). Any other AUTH
// mechanism yields the account "REJECT", which is refused unasked.
//
// One parser serves a whole connection: whether the next line carries
// PLAIN credentials carries over from one command to the next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::service::mail {

enum Pop3CommandKind : std::int32_t {
  Pop3Cmd_User = 1,  // USER, APOP, AUTH with credentials, the PLAIN credentials line
  Pop3Cmd_List = 2,
  Pop3Cmd_Retr = 3,
  Pop3Cmd_Top = 4,
  Pop3Cmd_Uidl = 5,
  Pop3Cmd_Capa = 6,
  Pop3Cmd_Dele = 7,
  Pop3Cmd_AuthPlain = 8,  // "AUTH PLAIN" alone: the credentials follow
  Pop3Cmd_Stls = 9,       // a line relay cannot carry TLS
  Pop3Cmd_Quit = 90,
  Pop3Cmd_Other = -1,
};

inline constexpr std::string_view kRejectAccount = "REJECT";

// The authentication identity of base64 PLAIN credentials
// ("authzid NUL authcid NUL password"): kRejectAccount when they decode to
// 1024 bytes or more; empty when they hold no identity.
std::string AccountFromPlainCredentials(std::string_view base64);

class CP3PXCommand {
 public:
  // Reads `line` (with its line end) and returns its kind.
  std::int32_t GetClientPop3Command(std::string_view line);
  std::int32_t Kind() const { return m_kind; }
  bool MultiLine() const { return m_multiLine; }
  // The text after the command word; for Pop3Cmd_User the account.
  std::string GetArgument() const { return m_argument; }
  // The next line carries PLAIN credentials (or "*" to cancel).
  bool AwaitingPlain() const { return m_awaitingPlain; }
  // True when `line` of this kind carries a secret and must not be logged.
  bool CarriesSecret() const { return m_carriesSecret; }

 private:
  std::int32_t m_kind = Pop3Cmd_Other;
  bool m_multiLine = false;
  bool m_awaitingPlain = false;
  bool m_carriesSecret = false;
  std::string m_argument;
};

}  // namespace core::service::mail
