// A service that is a configured program with a pid file, for systems where
// systemd does not run (and for every service configured that way).
//
// Files, in the socket folder (platform/folders/known_folders.h):
//   <name>.pid       the decimal pid of the running program
//   <name>.stopping  the pid that a stop was sent to
//   <name>.lock      taken (flock) around a start or a stop
// The service runs when the pid file names a live process whose program is
// the configured one (checked through /proc, so that a stale pid file never
// names an unrelated process that reuses the pid); it is stop pending while
// that process is the one a stop was sent to; else it is stopped.
//
// Start spawns the program directly (no shell) as the caller, in a session
// of its own, with its standard streams on /dev/null, no other descriptors
// of the caller, default signal handling and an environment of PATH and, when
// the folders have a root, KINSHIELD_ROOT. Stop sends SIGTERM; the caller
// waits for the state to become stopped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/service/service_manager.h"

namespace platform::service {

struct ServiceProgram {
  std::filesystem::path program;  // absolute
  std::vector<std::string> arguments;
};

// The configuration of the service `name` (service_manager.h); nullopt when
// there is none or its "ImagePath" is not an absolute path.
std::optional<ServiceProgram> ReadServiceProgram(std::wstring_view name);

class PidFileService : public Service {
 public:
  // `name` must be a valid service name.
  PidFileService(std::string name, ServiceProgram program);

  bool QueryStatus(ServiceStatus* status) override;
  bool Start() override;
  bool Stop(ServiceStatus* status) override;

  std::filesystem::path PidFile() const;

 private:
  // The pid of the running program, or 0.
  std::uint32_t RunningPid() const;
  std::uint32_t StoppingPid() const;
  bool IsServiceProgram(std::uint32_t pid) const;

  std::string m_name;
  ServiceProgram m_program;
};

}  // namespace platform::service
