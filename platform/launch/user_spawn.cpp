#include "platform/launch/user_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/base/close_in_child.h"
#include "platform/base/unique_fd.h"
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

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kNativeArch = 0;
#endif

bool PtraceDisabled() {
  const UniqueFd fd(::open("/proc/sys/kernel/yama/ptrace_scope", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char scope = 0;
  return ::read(fd.Get(), &scope, 1) == 1 && scope == '3';
}

// Whether a system-call entry stop is prctl(PR_SET_DUMPABLE, 0).
bool MakesUndumpable(const __ptrace_syscall_info& info) {
  return info.op == PTRACE_SYSCALL_INFO_ENTRY && info.arch == kNativeArch && info.entry.nr == SYS_prctl &&
         info.entry.args[0] == PR_SET_DUMPABLE && info.entry.args[1] == 0;
}

// The intermediate process's watch over the final one (see the header),
// which asked to be traced before its exec. Only system calls here.
[[noreturn]] void GuardUntilUndumpable(pid_t program) {
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::signal(SIGALRM, SIG_DFL);
  // Ending by the alarm ends the program too (PTRACE_O_EXITKILL).
  ::alarm(kGuardLimitSeconds);
  // The threads followed (the program's own pid first) and the one whose
  // prctl is on its way.
  pid_t traced[64] = {program};
  int count = 1;
  pid_t pending = 0;
  bool optionsSet = false;
  for (;;) {
    int status = 0;
    const pid_t stopped = ::waitpid(-1, &status, __WALL);
    if (stopped < 0) {
      if (errno == EINTR) continue;
      ::_exit(0);
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (stopped == program) ::_exit(0);  // it ended before it was let go
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (!optionsSet && stopped == program && signal == SIGTRAP) {
      // The stop after its exec.
      if (::ptrace(PTRACE_SETOPTIONS, program, nullptr,
                   PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE) != 0) {
        ::kill(program, SIGKILL);
        ::_exit(1);
      }
      optionsSet = true;
    } else if (event == PTRACE_EVENT_CLONE) {
      unsigned long thread = 0;
      if (::ptrace(PTRACE_GETEVENTMSG, stopped, nullptr, &thread) == 0 && count < 64) {
        traced[count++] = static_cast<pid_t>(thread);
      } else {
        ::kill(program, SIGKILL);  // a thread that could not be followed
        ::_exit(1);
      }
    } else if (signal == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, stopped, sizeof info, &info) <= 0) {
        ::kill(program, SIGKILL);
        ::_exit(1);
      }
      if (MakesUndumpable(info)) {
        pending = stopped;
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && stopped == pending) {
        if (info.exit.rval == 0) {
          // Non-dumpable now: let every thread go. A thread still running
          // is stopped first, since only a stopped one can be let go.
          ::ptrace(PTRACE_DETACH, stopped, nullptr, nullptr);
          for (int i = 0; i < count; ++i) {
            if (traced[i] == stopped) continue;
            if (::tgkill(program, traced[i], SIGSTOP) == 0) {
              int ignored = 0;
              if (::waitpid(traced[i], &ignored, __WALL) == traced[i] && WIFSTOPPED(ignored)) {
                ::ptrace(PTRACE_DETACH, traced[i], nullptr, nullptr);
                ::tgkill(program, traced[i], SIGCONT);
              }
            }
          }
          ::_exit(0);
        }
        pending = 0;
      }
    } else if (signal != SIGTRAP && signal != SIGSTOP) {
      deliver = signal;  // the program's own signal goes on to it
    }
    ::ptrace(PTRACE_SYSCALL, stopped, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
}

// Closes every descriptor from `first` up but `keepA` and `keepB` (both at
// `first` or above). Async-signal-safe.
void CloseAllAboveBut(int first, int keepA, int keepB) {
  const unsigned low = static_cast<unsigned>(std::min(keepA, keepB));
  const unsigned high = static_cast<unsigned>(std::max(keepA, keepB));
  const unsigned from = static_cast<unsigned>(first);
  if (low > from) ::close_range(from, low - 1, 0);
  if (high > low + 1) ::close_range(low + 1, high - 1, 0);
  ::close_range(high + 1, ~0u, 0);
}

// Only async-signal-safe calls from here on: the caller may have other
// threads, whose locks a forked child must never wait for.
[[noreturn]] void RunFinalProcess(int statusFd, int devNull, bool becomeUser, uid_t uid, gid_t gid,
                                  const std::vector<gid_t>& groups, const char* home, const char* program,
                                  char* const* argv, char* const* envp, const std::vector<int>& descriptors,
                                  bool guarded, int goAhead) {
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);

  // The descriptors given go to 3, 4, ...: first everything needed past
  // that range, so that no move overwrites what is still to be moved.
  const int given = static_cast<int>(descriptors.size());
  const int above = 3 + given;
  int moved[16];
  if (given > 16) {
    SendReport(statusFd, kStageExec, EMFILE);
    ::_exit(127);
  }
  statusFd = ::fcntl(statusFd, F_DUPFD_CLOEXEC, above);
  devNull = ::fcntl(devNull, F_DUPFD_CLOEXEC, above);
  const bool waitsForGoAhead = goAhead >= 0;
  if (waitsForGoAhead) goAhead = ::fcntl(goAhead, F_DUPFD_CLOEXEC, above);
  for (int i = 0; i < given; ++i) moved[i] = ::fcntl(descriptors[static_cast<std::size_t>(i)], F_DUPFD_CLOEXEC, above);
  bool placed = statusFd >= 0 && devNull >= 0 && (!waitsForGoAhead || goAhead >= 0);
  for (int i = 0; placed && i < given; ++i) placed = moved[i] >= 0 && ::dup2(moved[i], 3 + i) == 3 + i;
  if (!placed || ::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0) {
    if (statusFd >= 0) SendReport(statusFd, kStageExec, errno);
    ::_exit(127);
  }
  // The starter's word that the program may run (it has recorded it): 'g';
  // anything else, or the starter's end closing, ends it here.
  if (waitsForGoAhead) {
    // Nothing of the service's stays open here while the starter records
    // the program: a socket the service ends in order must not wait for
    // this copy to go at exec before its peer hears the end.
    CloseAllAboveBut(above, statusFd, goAhead);
    char go = 0;
    ssize_t got;
    do {
      got = ::read(goAhead, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1 || go != 'g') ::_exit(125);
  }
  // Asked while still root, so the tracer is this process's parent before
  // anyone else could attach.
  if (guarded && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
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
  // Every other descriptor of the service ends at exec; the status pipe is
  // one of them, which tells the parent that exec succeeded.
  if (::close_range(static_cast<unsigned>(above), ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = above; fd < (max > 0 ? max : 65536); ++fd) {
      if (fd != statusFd) CloseInChild(fd);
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
  if (becomeUser) {
    for (const std::uint32_t extra : request.extraGroups) {
      const gid_t gid = static_cast<gid_t>(extra);
      if (std::find(groups.begin(), groups.end(), gid) == groups.end()) groups.push_back(gid);
    }
  }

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

  // Where the system lets no process trace another (Yama's scope 3), nobody
  // can reach into the program in the first place, and no guard can be had.
  const bool guarded = request.guardUntilUndumpable && !PtraceDisabled();

  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return LaunchResult::SpawnFailed;
  int statusEnds[2];
  if (::pipe2(statusEnds, O_CLOEXEC) != 0) return LaunchResult::SpawnFailed;
  UniqueFd statusRead(statusEnds[0]);
  UniqueFd statusWrite(statusEnds[1]);
  // The parent's go-ahead to the final process (used with beforeRun); a
  // socket, so that a word to a process that has already gone raises no
  // SIGPIPE here.
  int goAheadEnds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, goAheadEnds) != 0) return LaunchResult::SpawnFailed;
  UniqueFd goAheadRead(goAheadEnds[0]);
  UniqueFd goAheadWrite(goAheadEnds[1]);
  // What the children use, by number: they end in exec or _exit, never
  // through the owners above.
  const int status[2] = {statusRead.Get(), statusWrite.Get()};
  const int goAhead[2] = {goAheadRead.Get(), goAheadWrite.Get()};

  const pid_t middle = ::fork();
  if (middle < 0) return LaunchResult::SpawnFailed;
  if (middle == 0) {
    CloseInChild(status[0]);
    CloseInChild(goAhead[1]);
    ::setsid();
    const pid_t last = ::fork();
    if (last < 0) {
      SendReport(status[1], kStageFork, errno);
      ::_exit(1);
    }
    if (last == 0) {
      RunFinalProcess(status[1], devNull.Get(), becomeUser, static_cast<uid_t>(request.uid),
                      static_cast<gid_t>(account.gid), groups, account.home.c_str(), programPath.c_str(),
                      argv.data(), envp.data(), request.descriptors, guarded,
                      request.beforeRun ? goAhead[0] : -1);
    }
    SendReport(status[1], kStagePid, last);
    if (guarded) {
      // The parent reads until this end closes too: it learns of the start
      // once the program is non-dumpable. Nothing else of the service's
      // stays open here meanwhile.
      const unsigned keep = static_cast<unsigned>(status[1]);
      if (keep > 3) ::close_range(3, keep - 1, 0);
      ::close_range(keep + 1, ~0u, 0);
      GuardUntilUndumpable(last);
    }
    ::_exit(0);
  }

  statusWrite.Reset();
  goAheadRead.Reset();
  devNull.Reset();
  // Read until every writer is gone: the intermediate has ended (with the
  // guard, once the program is non-dumpable), and the final process's end
  // closed at its exec (or its exit).
  LaunchResult result = LaunchResult::SpawnFailed;
  std::int32_t finalPid = 0;
  bool failed = false;
  for (;;) {
    Report report{};
    const ssize_t got = ::read(status[0], &report, sizeof(report));
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof(report))) break;
    switch (report.stage) {
      case kStagePid: {
        finalPid = report.value;
        if (!request.beforeRun) break;
        // The process exists and waits before its exec.
        const bool go = request.beforeRun(finalPid);
        const char word = go ? 'g' : 'k';
        (void)::send(goAhead[1], &word, 1, MSG_NOSIGNAL);
        if (!go) {
          failed = true;
          result = LaunchResult::SpawnFailed;
        }
        break;
      }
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
  statusRead.Reset();
  goAheadWrite.Reset();
  int ignored = 0;
  while (::waitpid(middle, &ignored, 0) < 0 && errno == EINTR) {
  }
  if (failed || finalPid <= 0) return result;
  if (pid != nullptr) *pid = finalPid;
  return LaunchResult::Ok;
}

}  // namespace platform::launch
