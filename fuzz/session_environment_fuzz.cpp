// Feeds a desktop process's environment block (the user's own bytes) to the
// parser that builds a started program's environment.
//
// Whatever the block holds, the parser keeps within its limits, every entry
// it returns has a name without "=" or NUL, and the built environment holds
// only the allowed session variables besides the fixed ones, each once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/launch/session_environment.h"

using namespace platform::launch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  const auto entries = ParseEnvironmentBlock(block);
  if (entries.size() > kMaxEnvironmentEntries) std::abort();
  std::size_t bytes = 0;
  for (const auto& [name, value] : entries) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) std::abort();
    if (value.find('\0') != std::string::npos) std::abort();
    if (name.size() + 1 + value.size() > kMaxEnvironmentEntryBytes) std::abort();
    bytes += name.size() + 1 + value.size();
  }
  if (bytes > block.size()) std::abort();

  AccountInfo account;
  account.uid = 1000;
  account.gid = 1000;
  account.name = "kim";
  account.home = "/home/kim";
  const auto environment = BuildUserEnvironment(block, account);
  std::set<std::string> names;
  for (const std::string& entry : environment) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) std::abort();
    const std::string name = entry.substr(0, equals);
    if (!names.insert(name).second) std::abort();
    const bool fixed = name == "HOME" || name == "USER" || name == "LOGNAME" || name == "SHELL" || name == "PATH" ||
                       name == "KINSHIELD_ROOT";
    if (!fixed && !IsSessionVariable(name)) std::abort();
  }
  return 0;
}
