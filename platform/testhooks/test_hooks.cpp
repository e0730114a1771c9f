#include "platform/testhooks/test_hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/read_file.h"
#include "platform/folders/known_folders.h"
#include "platform/launch/executable_trust.h"

namespace platform::testhooks {
namespace {

constexpr std::size_t kMaxHooksBytes = 64 * 1024;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::filesystem::path TestHooksFile() { return platform::folders::UnderRoot("/etc/kinshield/test-hooks"); }

std::map<std::string, std::string, std::less<>> ParseTestHooks(std::string_view text) {
  std::map<std::string, std::string, std::less<>> hooks;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, equals));
    if (name.empty()) continue;
    hooks.emplace(std::string(name), std::string(Trim(line.substr(equals + 1))));
  }
  return hooks;
}

std::map<std::string, std::string, std::less<>> ReadTestHooks() {
  std::filesystem::path resolved;
  if (platform::launch::CheckRootWrittenFile(TestHooksFile(), &resolved) != platform::launch::TrustVerdict::Trusted) {
    return {};
  }
  const std::optional<std::string> text = platform::ReadFileToString(resolved, kMaxHooksBytes);
  if (!text) return {};
  return ParseTestHooks(*text);
}

std::optional<std::string> TestHook(std::string_view name) {
  const auto hooks = ReadTestHooks();
  const auto found = hooks.find(name);
  if (found == hooks.end()) return std::nullopt;
  return found->second;
}

}  // namespace platform::testhooks
