// The replay script: what ksreplay hands one user's filter, one step a line.
//
//   # comment (also blank lines)
//   connect <id> <address>:<port> <pid> <program path>   new outbound connection
//   accept  <id> <address>:<port> <pid> <program path>   new inbound connection
//   redirect <id>       the engine asks whether the connection goes elsewhere
//   out <id> <file>     an outbound chunk: the file's bytes
//   in <id> <file>      an inbound chunk
//   close <id>          the connection ends
//   refresh             the client asks the filter to reload the user's lists
//   flags <hex>         the feature-flags word (a set bit switches a feature off)
//   certname <address> <name>   the certificate name a TLS server presents
//   set locale|affid|redirecturl <value>   what the session manager passes on
//
// Ids are decimal; a program path runs to the end of the line (blanks
// allowed); files are read relative to the script's folder. A connection
// must be made (connect/accept) before any other step names it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ksreplay {

enum class StepKind { Connect, Accept, Redirect, Out, In, Close, Refresh, Flags, CertName, Set };

struct Step {
  StepKind kind = StepKind::Refresh;
  int line = 0;
  std::uint64_t id = 0;
  std::wstring address;    // connect, accept, certname
  std::uint16_t port = 0;  // connect, accept
  std::uint64_t pid = 0;   // connect, accept
  std::wstring program;    // connect, accept
  std::string file;        // out, in (UTF-8 path)
  std::uint64_t flags = 0;
  std::wstring name;       // certname
  std::string setting;     // set: "locale", "affid" or "redirecturl"
  std::string value;       // set
};

struct ParseError {
  int line = 0;
  std::string message;
};

// The steps of `text` (UTF-8) in order. False when any line is malformed;
// `errors` then names each such line, and the good lines are still given.
bool ParseScript(std::string_view text, std::vector<Step>& steps, std::vector<ParseError>& errors);

}  // namespace ksreplay
