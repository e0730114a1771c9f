// Replayer: drives one user's filter through a replay script and writes what
// the filter decided, one line a step:
//
//   <step as given> -> <NetAction name>
//   inject <id> <n> bytes: <bytes>     after a chunk verdict NetAction_Redirect:
//                                      exactly the bytes put in the chunk's place
//   redirect <id> to <address>:<port> <type name>
//                                      after a connect redirect
//   error line <n>: <message>          a step that could not be carried out
//
// Bytes are written as they are for printable ASCII, "\r", "\n", "\t", "\\"
// as escapes and anything else as "\xHH".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/service/connection/connection_record.h"
#include "core/service/filter/filter.h"
#include "tools/ksreplay/replay_script.h"

namespace ksreplay {

// "NetAction_Allow", ..., also for Continue, Terminate and Whitelist;
// "NetAction(<n>)" for any other value.
std::string NetActionText(std::int32_t action);
std::string EscapeBytes(std::string_view bytes);
// The same for text, with "\uXXXX" for every character outside ASCII (as
// the client table writes them).
std::string EscapeText(std::wstring_view text);

// Certificate names the script gives (certname), for the filter's SSL site
// identity: a replay never makes a TLS connection of its own.
class ScriptedNames {
 public:
  void Set(const std::wstring& address, const std::wstring& name);
  std::optional<std::wstring> Get(const std::wstring& address) const;

 private:
  mutable std::mutex m_lock;
  std::map<std::wstring, std::wstring> m_names;
};

class Replayer {
 public:
  // `folder`: where the script's chunk files are.
  Replayer(core::service::CFilter& filter, ScriptedNames& names, std::filesystem::path folder);
  // Runs every step; false when any step failed.
  bool Run(const std::vector<Step>& steps, std::ostream& out);

 private:
  bool RunStep(const Step& step, std::ostream& out);

  core::service::CFilter& m_filter;
  ScriptedNames& m_names;
  const std::filesystem::path m_folder;
  std::map<std::uint64_t, core::service::ConnectionRecordPtr> m_connections;
};

}  // namespace ksreplay
