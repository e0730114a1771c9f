// Writing the suite's test hooks (platform/testhooks) for a test run: the
// file under the test root, owned by root and writable by root only, as the
// programs under test accept it. Tests run as root.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/testhooks/test_hooks.h"

namespace testkit {

// Sets `name` to `value` in the hooks file, keeping the other hooks.
inline void SetTestHook(const std::string& name, const std::string& value) {
  auto hooks = platform::testhooks::ParseTestHooks([] {
    std::ifstream in(platform::testhooks::TestHooksFile());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }());
  hooks[name] = value;
  const std::filesystem::path file = platform::testhooks::TestHooksFile();
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::trunc);
  for (const auto& [key, text] : hooks) out << key << '=' << text << '\n';
  out.close();
  ::chmod(file.c_str(), 0644);
}

// Removes one hook, keeping the others.
inline void RemoveTestHook(const std::string& name) {
  auto hooks = platform::testhooks::ParseTestHooks([] {
    std::ifstream in(platform::testhooks::TestHooksFile());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }());
  if (hooks.erase(name) == 0) return;
  std::ofstream out(platform::testhooks::TestHooksFile(), std::ios::trunc);
  for (const auto& [key, text] : hooks) out << key << '=' << text << '\n';
}

// Removes every hook.
inline void ClearTestHooks() {
  std::error_code ec;
  std::filesystem::remove(platform::testhooks::TestHooksFile(), ec);
}

}  // namespace testkit
