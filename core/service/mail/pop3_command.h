// CP3PXCommand: reads one POP3 command line of the mail client as the
// servers read it (MailCommandLine: blanks and tabs before and between the
// words, the command word in any case): its kind, whether the server's
// answer is multi-line, the line to send the server, and for the lines that
// log in the account to ask about: USER's name, APOP's name, and the
// authentication identity of AUTH PLAIN credentials (on the AUTH line or
// on the line after it, whatever blanks surround them).
//
// Whatever it cannot read with certainty yields the account "REJECT",
// which the relay refuses unasked: another AUTH mechanism, credentials that
// are no strict base64 or name someone else than they log in, a login with
// more words than its form has, a line with a byte some server reads
// otherwise. A command it does not know is Pop3Cmd_Unknown and never goes
// to the server: the shape of its answer (one line or many) is unknown, and
// an answer read in the wrong shape would put every later answer out of
// step with its command (the rest of a long answer would pass as the
// answers to later commands, past the sender check).
//
// One parser serves a whole connection: whether the next line carries
// PLAIN credentials carries over from one command to the next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core::service::mail {

enum Pop3CommandKind : std::int32_t {
  Pop3Cmd_User = 1,  // USER, APOP, AUTH with credentials, the PLAIN credentials line, and what is refused
  Pop3Cmd_List = 2,
  Pop3Cmd_Retr = 3,
  Pop3Cmd_Top = 4,
  Pop3Cmd_Uidl = 5,
  Pop3Cmd_Capa = 6,
  Pop3Cmd_Dele = 7,
  Pop3Cmd_AuthPlain = 8,  // "AUTH PLAIN" alone: the credentials follow
  Pop3Cmd_Stls = 9,       // a line relay cannot carry TLS
  Pop3Cmd_Unknown = 10,   // answered here: the shape of its answer is unknown
  Pop3Cmd_Quit = 90,
  Pop3Cmd_Other = -1,  // a known command with no check: PASS, STAT, NOOP, RSET, ...
};

inline constexpr std::string_view kRejectAccount = "REJECT";

// The authentication identity (in lower case) of base64 PLAIN credentials
// ("authzid NUL authcid NUL password"). kRejectAccount when they are no
// strict base64, decode to 1024 bytes or more, are not of that form, have
// an empty identity, or ask to act as another identity than the one whose
// password is checked.
std::string AccountFromPlainCredentials(std::string_view base64);

class CP3PXCommand {
 public:
  // Reads `line` (with its line end) and returns its kind.
  std::int32_t GetClientPop3Command(std::string_view line);
  std::int32_t Kind() const { return m_kind; }
  bool MultiLine() const { return m_multiLine; }
  // The text after the command word; for Pop3Cmd_User the account to ask
  // about (lower case), or kRejectAccount, or empty (nothing to ask).
  std::string GetArgument() const { return m_argument; }
  // The line as the relay sends it to the server: the words as read, one
  // blank between them, CR LF at the end; so the server reads the line as
  // the relay did.
  const std::string& ServerLine() const { return m_serverLine; }
  // The next line carries PLAIN credentials (or "*" to cancel).
  bool AwaitingPlain() const { return m_awaitingPlain; }
  // The line carries a secret and must not be logged.
  bool CarriesSecret() const { return m_carriesSecret; }
  // The server answered the AUTH PLAIN line with no credentials prompt: the
  // next line is a command again.
  void CancelPlain() { m_awaitingPlain = false; }

 private:
  void Reject();
  // One step per kind of line; each sets the members above and returns m_kind.
  std::int32_t ReadPlainAnswer(std::string_view line, bool readable);
  bool ReadTableVerb(std::string_view verb, const std::vector<std::string_view>& words);  // false: not one of them
  std::int32_t ReadUser(const std::vector<std::string_view>& words);
  std::int32_t ReadApop(const std::vector<std::string_view>& words);
  std::int32_t ReadPass(std::string_view line);
  std::int32_t ReadAuth(const std::vector<std::string_view>& words);

  std::int32_t m_kind = Pop3Cmd_Other;
  bool m_multiLine = false;
  bool m_awaitingPlain = false;
  bool m_carriesSecret = false;
  std::string m_argument;
  std::string m_serverLine;
};

}  // namespace core::service::mail
