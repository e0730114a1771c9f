// MailCommandLine: a client command line split as the mail servers split
// it, for the POP3 and SMTP parsers alike. Servers differ at the edges
// (Postfix takes blanks and tabs before and between the words, Dovecot only
// one blank), so the relay reads the widest of them: blanks and tabs before
// the command word and between the words, the word in any case. A line
// with a byte that some server reads as a separator or an end and another
// does not (a NUL, a CR before the line's end, any other control byte but
// a tab) cannot be read with certainty: Readable() is false and the relays
// refuse it.
#pragma once

#include <string>
#include <string_view>

namespace core::service::mail {

inline bool IsMailBlank(char c) { return c == ' ' || c == '\t'; }

// `text` without the blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view text);

// `line` without its line end (LF, or CR LF).
std::string_view WithoutLineEnd(std::string_view line);

// `line` with its line end made CR LF, as the relays pass command lines
// on: the server then ends the line where the relay did.
std::string WithCrLf(std::string_view line);

struct MailCommandLine {
  bool readable = false;  // false: the line holds a byte some server reads otherwise
  std::string verb;       // upper case; empty for a blank line
  std::string argument;   // the rest, without the blanks around it
};

// Splits one line (with or without its line end).
MailCommandLine SplitCommandLine(std::string_view line);

}  // namespace core::service::mail
