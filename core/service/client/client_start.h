// Starting a user's client program as the core does, so that the process
// that comes up is that user's genuine client and nothing else can pass for
// it (platform/process/genuine_process.h):
//   - the program runs as the user with a clean environment (the launcher's:
//     no loader variables, nothing of root's), guarded by its launcher until
//     it has made itself non-dumpable (platform/launch/user_spawn.h);
//   - it alone gets the suite's group (platform/folders/log_folder.h), which
//     the user's other processes are not in: the shared logs and the
//     program history are the group's. A program the client started would
//     inherit the group, out of the client's guard: the client starts none;
//   - it is handed the socket of the user's listener pipe, which root binds
//     in root's folder for the user, and the member's sealing key on a pipe
//     (platform/pipe/inherited_listener.h, platform/crypto/member_key.h);
//   - once it runs, it is recorded as the user's client
//     (platform/process/client_record.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/launch/desktop_launch.h"
#include "platform/launch/launch_result.h"

namespace core::service {

// What one start hands the program, made before it and recorded after it.
class ClientStartKit {
 public:
  // Null when the listener socket cannot be bound or the member key made
  // (this process is not root).
  static std::unique_ptr<ClientStartKit> Make(std::uint32_t uid);

  // The descriptors, variables and the suite's group to hand over, and the
  // guard, which holds the program `program` until it is recorded as the
  // user's client (before it runs any code of its own, so that nothing it
  // does comes before its record).
  platform::launch::LaunchExtras Extras(const std::filesystem::path& program);
  // Records the program started as `pid` as the user's client, and lets go
  // of this side's copies of what was handed over. Extras does it itself.
  bool Record(std::int32_t pid, const std::filesystem::path& program);

 private:
  ClientStartKit() = default;

  std::uint32_t m_uid = 0;
  platform::UniqueFd m_listener;
  std::uint64_t m_listenerInode = 0;
  platform::UniqueFd m_keyReadEnd;
};

// Starts `program` with `arguments` (the whole vector; empty: just its path)
// and `environment` as the client of `uid`, outside any desktop (tools and
// tests; the core's own starts go through the user's desktop). `pid` (may be
// null) gets the new process's id on Ok.
platform::launch::LaunchResult StartClientProgram(std::uint32_t uid, const std::filesystem::path& program,
                                                  const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& environment,
                                                  std::int32_t* pid = nullptr);

}  // namespace core::service
