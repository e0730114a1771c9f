// Scripts for the engine simulator: one command per line, its words
// separated by blanks or tabs, "#" to the end of the line a comment.
//
//   connect 1 pid=1234 remote=93.184.216.34:80
//   send 1 "GET / HTTP/1.1\r\n\r\n"
//   rule browsers plugin !signer=*Norvane* app=**/firefox
//
// A word may hold double-quoted runs, in which blanks and "#" are kept and
// the escapes \\ \" \r \n \t \0 and \xHH stand for their bytes. A word with
// "=" before any quote is an option: the key before the first "=" (letters,
// digits and "-", a leading "!" marking it negated), the value after it.
// The first word of a line is its verb and may be neither quoted nor an
// option. The parser takes any bytes and refuses what does not fit with a
// message; it does not judge the verbs (the script runner does).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::nrvfire {

struct SimOption {
  std::string key;
  std::string value;
  bool negated = false;
};

struct SimCommand {
  int line = 0;  // 1 first
  std::string verb;
  std::vector<std::string> words;  // after the verb, in order
  std::vector<SimOption> options;  // in order
};

// Longest script the parser takes.
inline constexpr std::size_t kMaxSimScriptBytes = 4u << 20;

// The commands of `text` (blank and comment lines left out). False, with
// "line N: <what>" in `*error`, at the first line that is malformed.
bool ParseSimScript(std::string_view text, std::vector<SimCommand>* commands, std::string* error);

// The first option `key` of `command` (negated or not); null when none.
const SimOption* FindOption(const SimCommand& command, std::string_view key);

}  // namespace platform::nrvfire
