// bkwrelay: the socket filter's helper for one filtered program, started
// by the filter in that program at its first connect that must be decided
// (sockfilter/shim/helper_client.h), with the control socket as descriptor
// 3. It decides the program's connects, makes its connections to servers
// and relays them (helper_service.h).
//
// Who its program is, it reads of the process that started it (its
// program file, through /proc), not of its arguments: a member who starts
// the helper herself is served as the program she started it from. Only a
// starter that hides itself (non-dumpable) is taken at its word.
//
// It leaves its starter at once (the program may wait for its children and
// must not find one it never made), in a session of its own, makes itself
// non-dumpable, keeps no descriptor of the program's but the control
// socket, and ends once the program's side has closed the control socket
// and no connection it relays is left.
//
// bkwrelay_test is the same program for the tests: it takes the suite's
// root from KINSHIELD_ROOT, which the production helper never reads.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/requestport/filter_link.h"
#include "platform/folders/known_folders.h"
#include "platform/process/own_process.h"
#include "sockfilter/link/process_reader.h"
#include "sockfilter/relay/helper_filter.h"
#include "sockfilter/relay/helper_service.h"

namespace {

#ifdef KS_SOCKFILTER_TEST_BUILD
constexpr bool kTestBuild = true;
#else
constexpr bool kTestBuild = false;
#endif

constexpr int kControl = 3;

std::string Argument(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return {};
}

// The program file of the process that started this one; empty when it
// cannot be read.
std::string StarterProgram() {
  const std::string link = "/proc/" + std::to_string(getppid()) + "/exe";
  char path[4096];
  const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
  if (length <= 0) return {};
  std::string program(path, static_cast<std::size_t>(length));
  const std::string deleted = " (deleted)";
  if (program.ends_with(deleted)) program.resize(program.size() - deleted.size());
  return program;
}

// Only the control socket and the standard three (on /dev/null) stay.
void KeepOnlyTheControlSocket() {
  {
    // The standard three, on /dev/null; the descriptor opened for them goes
    // with the rest above the control socket.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
      if (null >= 0 && null != fd) dup2(null, fd);
    }
  }
  syscall(SYS_close_range, kControl + 1, ~0u, 0);
  fcntl(kControl, F_SETFD, FD_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sockfilter;
  if (!kTestBuild) platform::folders::IgnoreRootVariable();
  ProcessFacts facts;
  ReadOwnUser(facts);
  facts.path = StarterProgram();
  if (facts.path.empty()) facts.path = Argument(argc, argv, "--program");
  if (facts.uidKnown && facts.userName.empty()) facts.userName = Argument(argc, argv, "--user");
  facts.userKnown = facts.uidKnown && !facts.userName.empty() && !facts.path.empty();
  const std::size_t slash = facts.path.rfind('/');
  facts.fileName = slash == std::string::npos ? facts.path : facts.path.substr(slash + 1);
  facts.rootOwnedProgram = platform::process::IsRootOwnedProgram(facts.path);

  const pid_t helper = fork();
  if (helper != 0) _exit(helper > 0 ? 0 : 1);
  setsid();
  prctl(PR_SET_DUMPABLE, 0);
  KeepOnlyTheControlSocket();
  signal(SIGPIPE, SIG_IGN);
  // The program's limit of descriptors may be low (a program can set it
  // so, to make the filter fail): the helper takes what the hard limit
  // allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (!facts.userKnown) {
    syslog(LOG_USER | LOG_NOTICE, "kinshield: the filter's helper cannot tell who its program is");
  }

  UnixLinkTransport::Options link;
  link.path = common::requestport::FilterLinkPath(facts.uid);
  link.uid = facts.uid;
  link.suiteGid = SuiteGroupId();
  HelperFilter filter(facts, link);
  HelperService service(filter);
  service.Serve(kControl);
  return 0;
}
