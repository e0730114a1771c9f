// For tests: services run from pid files with the test daemon, configured
// under the test's root, and a bounded wait for a service's state.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders/known_folders.h"
#include "platform/process/proc_text.h"
#include "platform/process/process_list.h"
#include "platform/registry/winreg.h"
#include "platform/service/service_manager.h"
#include "tests/testkit/wait_until.h"

namespace platform::service {

// Configures `name` to run `program` with `arguments`.
inline void ConfigureService(const std::wstring& name, const std::wstring& program,
                             const std::vector<std::wstring>& arguments = {}) {
  const std::wstring key = std::wstring(kServicesKey) + L"\\" + name;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), kImagePathValue, REG_SZ, program.c_str(),
                  static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
  if (!arguments.empty()) {
    std::wstring multi;
    for (const auto& a : arguments) multi += a + L'\0';
    multi += L'\0';
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), kArgumentsValue, REG_MULTI_SZ, multi.data(),
                    static_cast<DWORD>(multi.size() * sizeof(wchar_t)));
  }
}

inline std::uint32_t PidInPidFile(const std::string& name) {
  FILE* f = std::fopen((folders::SocketFolder() / (name + ".pid")).c_str(), "r");
  if (f == nullptr) return 0;
  char buffer[32] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  auto pid = process::ParseDecimal(std::string_view(buffer, n));
  return pid ? *pid : 0;
}

// Ends the daemon a pid file names, if it is one of the test's daemons.
inline void KillServiceDaemon(const std::string& name, const std::string& daemonPath) {
  const std::uint32_t pid = PidInPidFile(name);
  if (pid != 0 && process::IsProcessAlive(pid) &&
      (process::ExecutablePath(pid) == daemonPath || process::FirstArgument(pid) == daemonPath)) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// Polls `state()` until it equals `wanted`, bounded for a daemon that must
// end at a signal, not timed.
template <typename StateFn>
bool WaitForState(StateFn state, DWORD wanted) {
  return testkit::WaitUntil([&] { return state() == wanted; });
}

// Waits until the process ignores SIGTERM (the test daemon's
// "--ignore-term" has taken effect).
inline bool WaitUntilTermIgnored(std::uint32_t pid) {
  return WaitForState(
      [pid] {
        std::string status;
        process::ReadProcFile(pid, "status", &status);
        const std::size_t at = status.find("SigIgn:\t");
        if (at == std::string::npos) return DWORD{0};
        const unsigned long long ignored = std::strtoull(status.c_str() + at + 8, nullptr, 16);
        return static_cast<DWORD>((ignored >> (SIGTERM - 1)) & 1);
      },
      1);
}

}  // namespace platform::service
