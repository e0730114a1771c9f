#include "sockfilter/link/client_starter.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sockfilter/link/process_reader.h"

extern char** environ;

namespace sockfilter {
namespace {

// A fork that runs none of the program's fork handlers (it may hold locks
// of its own in them, or be a runtime that does much there): between it
// and exec only system calls run.
pid_t RawFork() { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr)); }

bool Dropped(const char* entry, bool keepRootVariable) {
  if (std::strncmp(entry, "LD_PRELOAD=", 11) == 0) return true;
  return !keepRootVariable && std::strncmp(entry, "KINSHIELD_ROOT=", 15) == 0;
}

}  // namespace

StartResult StartClientProgram(const std::filesystem::path& program, bool keepRootVariable) {
  // Only the installed program: the folder comes from root's settings, and
  // the file must be root's, so nobody can have us run something else.
  if (program.empty() || !IsRootOwnedProgram(program.string())) return StartResult::Missing;

  // Everything the children use is made before the fork.
  const std::string path = program.string();
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!Dropped(*entry, keepRootVariable)) envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  const std::string folder = program.parent_path().string();

  const pid_t middle = RawFork();
  if (middle < 0) return StartResult::Failed;
  if (middle == 0) {
    const pid_t client = RawFork();
    if (client == 0) {
      syscall(SYS_setsid);
      if (syscall(SYS_chdir, folder.c_str()) != 0) syscall(SYS_exit_group, 127);
      syscall(SYS_execve, path.c_str(), argv.data(), envp.data());
      syscall(SYS_exit_group, 127);
    }
    syscall(SYS_exit_group, client < 0 ? 1 : 0);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(middle, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // A program that reaps every child itself may have taken it first.
  if (waited < 0) return StartResult::Started;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? StartResult::Started : StartResult::Failed;
}

}  // namespace sockfilter
