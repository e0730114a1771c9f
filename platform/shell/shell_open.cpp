#include "platform/shell/shell_open.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "platform/text/codec.h"

extern char** environ;

namespace platform::shell {
namespace {

constexpr const char* kDefaultOpener = "xdg-open";

std::mutex g_openerLock;
std::string g_opener;  // empty: the default

std::string Opener() {
  std::lock_guard guard(g_openerLock);
  return g_opener.empty() ? std::string(kDefaultOpener) : g_opener;
}

void Reap(pid_t pid) {
  // ECHILD when the program ignores SIGCHLD: the kernel reaped it already.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void SetOpenerForTesting(std::string program) {
  std::lock_guard guard(g_openerLock);
  g_opener = std::move(program);
}

bool ShellOpen(std::wstring_view target) {
  if (target.empty() || target.front() == L'-' || target.find(L'\0') != std::wstring_view::npos) {
    return false;
  }
  std::string argument = text::WideToUtf8(target);
  std::string opener = Opener();

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // The opener gets no input of ours and none of our descriptors, starts
  // with no blocked signals and with default handlers for all of them.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char* argv[] = {opener.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, opener.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;

  try {
    std::thread(Reap, pid).detach();
  } catch (const std::system_error&) {
    // No thread for the wait: the opener stays a zombie until we exit,
    // which is better than making the caller wait for it.
  }
  return true;
}

}  // namespace platform::shell
