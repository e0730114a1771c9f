#include "platform/launch/user_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/launch/executable_trust.h"
#include "platform/launch/session_environment.h"

namespace platform::launch {
namespace {

// What the intermediate and the final process report on the status pipe.
// Each report is one write of 8 bytes, so reports never interleave.
enum Stage : std::int32_t {
  kStagePid = 1,      // value: the final process's id (from the intermediate)
  kStageFork = 2,     // value: errno of the second fork
  kStageDrop = 3,     // value: errno of becoming the user
  kStageExec = 4,     // value: errno of exec
};

struct Report {
  std::int32_t stage;
  std::int32_t value;
};

void SendReport(int fd, Stage stage, int value) {
  const Report report{stage, value};
  ssize_t rc;
  do {
    rc = ::write(fd, &report, sizeof(report));
  } while (rc < 0 && errno == EINTR);
}

bool SupplementaryGroups(const AccountInfo& account, std::vector<gid_t>* groups) {
  int count = 32;
  for (int attempt = 0; attempt < 8; ++attempt) {
    groups->assign(static_cast<std::size_t>(count), 0);
    int got = count;
    if (::getgrouplist(account.name.c_str(), static_cast<gid_t>(account.gid), groups->data(), &got) >= 0) {
      groups->resize(static_cast<std::size_t>(got));
      return true;
    }
    count = got > count ? got : count * 2;
  }
  return false;
}

// Only async-signal-safe calls from here on: the caller may have other
// threads, whose locks a forked child must never wait for.
[[noreturn]] void RunFinalProcess(int statusFd, int devNull, bool becomeUser, uid_t uid, gid_t gid,
                                  const std::vector<gid_t>& groups, const char* home, const char* program,
                                  char* const* argv, char* const* envp) {
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);

  if (::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0) {
    SendReport(statusFd, kStageExec, errno);
    ::_exit(127);
  }
  if (becomeUser) {
    // Groups first, while the process may still change them; the uid last.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      SendReport(statusFd, kStageDrop, errno);
      ::_exit(126);
    }
    // Make sure there is no way back before the user's program runs.
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || ::getresgid(&rg, &eg, &sg) != 0 ||
        rg != gid || eg != gid || sg != gid || (uid != 0 && ::setuid(0) == 0)) {
      SendReport(statusFd, kStageDrop, EPERM);
      ::_exit(126);
    }
  }
  if (home == nullptr || ::chdir(home) != 0) (void)::chdir("/");
  // Every descriptor of the service ends at exec; the status pipe is one of
  // them, which tells the parent that exec succeeded.
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 ? max : 65536); ++fd) {
      if (fd != statusFd) ::close(fd);
    }
  }
  ::execve(program, argv, envp);
  SendReport(statusFd, kStageExec, errno);
  ::_exit(127);
}

}  // namespace

LaunchResult SpawnDetachedAsUser(const SpawnRequest& request, std::int32_t* pid) {
  std::filesystem::path program;
  if (CheckTrustedExecutable(request.program, &program) != TrustVerdict::Trusted) {
    return LaunchResult::UntrustedExecutable;
  }
  AccountInfo account;
  if (!LookUpAccount(request.uid, &account)) return LaunchResult::NoSuchUser;
  const uid_t me = ::geteuid();
  const bool becomeUser = me != static_cast<uid_t>(request.uid);
  if (becomeUser && me != 0) return LaunchResult::NotPermitted;
  std::vector<gid_t> groups;
  if (becomeUser && !SupplementaryGroups(account, &groups)) return LaunchResult::NoSuchUser;

  // Everything the new process needs is built here, before the fork.
  std::vector<std::string> arguments = request.arguments;
  if (arguments.empty()) arguments.push_back(program.string());
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = request.environment;
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string programPath = program.string();

  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return LaunchResult::SpawnFailed;
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    ::close(devNull);
    return LaunchResult::SpawnFailed;
  }

  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(status[0]);
    ::close(status[1]);
    ::close(devNull);
    return LaunchResult::SpawnFailed;
  }
  if (middle == 0) {
    ::close(status[0]);
    ::setsid();
    const pid_t last = ::fork();
    if (last < 0) {
      SendReport(status[1], kStageFork, errno);
      ::_exit(1);
    }
    if (last == 0) {
      RunFinalProcess(status[1], devNull, becomeUser, static_cast<uid_t>(request.uid),
                      static_cast<gid_t>(account.gid), groups, account.home.c_str(), programPath.c_str(),
                      argv.data(), envp.data());
    }
    SendReport(status[1], kStagePid, last);
    ::_exit(0);
  }

  ::close(status[1]);
  ::close(devNull);
  int ignored = 0;
  while (::waitpid(middle, &ignored, 0) < 0 && errno == EINTR) {
  }
  // Read until every writer is gone: the intermediate has ended, and the
  // final process's end closed at its exec (or its exit).
  LaunchResult result = LaunchResult::SpawnFailed;
  std::int32_t finalPid = 0;
  bool failed = false;
  for (;;) {
    Report report{};
    const ssize_t got = ::read(status[0], &report, sizeof(report));
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof(report))) break;
    switch (report.stage) {
      case kStagePid:
        finalPid = report.value;
        break;
      case kStageFork:
        failed = true;
        result = LaunchResult::SpawnFailed;
        break;
      case kStageDrop:
        failed = true;
        result = LaunchResult::PrivilegeDropFailed;
        break;
      case kStageExec:
        failed = true;
        result = LaunchResult::ExecFailed;
        break;
      default:
        break;
    }
  }
  ::close(status[0]);
  if (failed || finalPid <= 0) return result;
  if (pid != nullptr) *pid = finalPid;
  return LaunchResult::Ok;
}

}  // namespace platform::launch
