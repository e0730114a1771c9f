// The connecting side's check of who serves a user's listener pipe, and the
// serving side's check of who sent a request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/ptrace.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <filesystem>
#include <string>

#include "platform/base/close_in_child.h"
#include "platform/base/fd_pair.h"
#include "platform/pipe/inherited_listener.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/pipe/pipe_name.h"
#include "platform/pipe/pipe_peer_check.h"
#include "platform/process/client_record.h"
#include "platform/process/process_identity.h"
#include "platform/process/process_list.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace fs = std::filesystem;

namespace platform::pipe {
namespace {

using process::GenuineVerdict;

constexpr std::uint32_t kNobody = 65534;
constexpr wchar_t kNobodysPipe[] = L"BKWCore_Listener-S-1-22-1-65534";

TEST(PipeServerCheck, OnlyRootOrTheUsersGenuineClientServesAUsersListenerPipe) {
  PipeAddress user;
  ASSERT_EQ(ResolvePipeName(L"BKWCore_Listener-S-1-22-1-4242", user), PipeResult::Ok);
  PipeAddress service;
  ASSERT_EQ(ResolvePipeName(L"BKWCore_Filter", service), PipeResult::Ok);
  ForgetListenerServer(4242);
  const struct {
    const char* what;
    const PipeAddress* address;
    PeerCredentials server;
    bool rightful;
  } cases[] = {
      {"a process of the user never found genuine", &user, {1, 4242, 4242, true}, false},
      {"root", &user, {1, 0, 0, true}, true},
      {"another user", &user, {1, kNobody, kNobody, true}, false},
      {"another user in the user's group", &user, {1, 4243, 4242, true}, false},
      {"an unknown listener", &user, {0, 4242, 4242, false}, false},
      {"anyone on a service pipe", &service, {1, kNobody, kNobody, true}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRightfulServer(*c.address, c.server), c.rightful) << c.what;
}

// A process of nobody's that listens on nobody's listener pipe: the socket
// is bound by root, as the launcher binds it, and handed to the child,
// which listens on it as nobody. `share` makes the child fork a second
// holder of the socket first.
class ListeningChild {
 public:
  explicit ListeningChild(bool share) {
    platform::UniqueFd socket = BindListenerSocket(kNobody, &m_inode);
    EXPECT_TRUE(socket.Valid());
    platform::UniqueFd readyRead, readyWrite;
    EXPECT_TRUE(platform::OpenPipe(readyRead, readyWrite));
    EXPECT_TRUE(platform::OpenPipe(m_doneRead, m_doneWrite));
    m_pid = ::fork();
    if (m_pid == 0) {
      platform::CloseInChild(readyRead.Get());
      platform::CloseInChild(m_doneWrite.Get());
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::listen(socket.Get(), 4) != 0) ::_exit(3);
      if (share && ::fork() == 0) {
        char ignored;
        (void)::read(m_doneRead.Get(), &ignored, 1);
        ::_exit(0);
      }
      const char byte = 1;
      if (::write(readyWrite.Get(), &byte, 1) != 1) ::_exit(5);
      char ignored;
      (void)::read(m_doneRead.Get(), &ignored, 1);  // until the test is through
      ::_exit(0);
    }
    readyWrite.Reset();
    m_doneRead.Reset();
    socket.Reset();
    char byte = 0;
    EXPECT_EQ(::read(readyRead.Get(), &byte, 1), 1);
    readyRead.Reset();
  }
  ~ListeningChild() {
    m_doneWrite.Reset();  // the child ends once this is closed
    int status = 0;
    EXPECT_EQ(::waitpid(m_pid, &status, 0), m_pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The record the launcher writes for the child.
  void Record() const {
    const auto handle = process::ProcessHandle::Open(static_cast<std::uint32_t>(m_pid));
    ASSERT_TRUE(handle);
    process::ClientRecord record;
    record.pid = static_cast<std::uint32_t>(m_pid);
    record.startTime = *handle->StartTime();
    record.listenerInode = m_inode;
    record.program = process::ExecutablePath(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(process::WriteClientRecord(kNobody, record));
  }

 private:
  pid_t m_pid = -1;
  std::uint64_t m_inode = 0;
  // The child waits on the read end until the write end closes.
  platform::UniqueFd m_doneRead;
  platform::UniqueFd m_doneWrite;
};

TEST(PipeServerCheck, AUsersListenerIsServedOnlyByTheClientTheRecordNamesWhenItIsGenuine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a child must listen as uid 65534";
  ConnectOptions options;
  options.waitMs = 0;
  PipeConnection connection;
  {
    ListeningChild child(/*share=*/false);
    ForgetListenerServer(kNobody);
    std::filesystem::remove(process::ClientRecordFile(kNobody));
    // No record: whoever listens there, the connection is refused.
    EXPECT_EQ(VerifyListenerServer(kNobody), GenuineVerdict::kNotStartedBySuite);
    EXPECT_EQ(ConnectPipe(kNobodysPipe, connection, options), PipeResult::AccessDenied);
    EXPECT_FALSE(connection.IsOpen());

    child.Record();
    EXPECT_EQ(VerifyListenerServer(kNobody), GenuineVerdict::kGenuine);
    EXPECT_EQ(ConnectPipe(kNobodysPipe, connection, options), PipeResult::Ok);
    EXPECT_EQ(connection.Peer().uid, kNobody);
    connection.Close();
  }
  // The client has ended: its listener with it, and its pid is trusted no
  // more.
  EXPECT_NE(ConnectPipe(kNobodysPipe, connection, options), PipeResult::Ok);
  {
    ListeningChild child(/*share=*/true);
    child.Record();
    EXPECT_EQ(VerifyListenerServer(kNobody), GenuineVerdict::kSocketShared);
    EXPECT_EQ(ConnectPipe(kNobodysPipe, connection, options), PipeResult::AccessDenied);
  }
  std::filesystem::remove(process::ClientRecordFile(kNobody));
}

// A sender as nobody on a service pipe: it connects, then either sends its
// request itself or leaves that to a child it forked, which keeps the
// socket (as a program does that connects, forks and execs the client).
class Sender {
 public:
  Sender(const wchar_t* pipe, bool childSends) {
    platform::UniqueFd readyRead, readyWrite;
    EXPECT_TRUE(platform::OpenPipe(readyRead, readyWrite));
    EXPECT_TRUE(platform::OpenPipe(m_doneRead, m_doneWrite));
    m_pid = ::fork();
    if (m_pid == 0) {
      platform::CloseInChild(readyRead.Get());
      platform::CloseInChild(m_doneWrite.Get());
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      // Both processes may report ready; the later one's report goes nowhere.
      ::signal(SIGPIPE, SIG_IGN);
      PipeConnection connection;
      ConnectOptions options;
      options.waitMs = 5000;
      if (ConnectPipe(pipe, connection, options) != PipeResult::Ok) ::_exit(4);
      if (!childSends || ::fork() == 0) {
        if (connection.Send("request", 5000) != PipeResult::Ok) ::_exit(6);
      }
      const char byte = 1;
      (void)::write(readyWrite.Get(), &byte, 1);
      char ignored;
      (void)::read(m_doneRead.Get(), &ignored, 1);
      ::_exit(0);
    }
    readyWrite.Reset();
    m_doneRead.Reset();
    char byte = 0;
    EXPECT_EQ(::read(readyRead.Get(), &byte, 1), 1);
    readyRead.Reset();
  }
  ~Sender() {
    m_doneWrite.Reset();  // the child ends once this is closed
    ::waitpid(m_pid, nullptr, 0);
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  // The child waits on the read end until the write end closes.
  platform::UniqueFd m_doneRead;
  platform::UniqueFd m_doneWrite;
};

TEST(PipeServerCheck, TheSenderIsTheGenuineClientOnlyAsTheRecordedProcessAloneWithItsSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a child must connect as uid 65534";
  // nobody must reach the service folder under the test's root.
  const fs::path root = testkit::TestRoot();
  struct stat rootBefore {};
  ASSERT_EQ(::stat(root.c_str(), &rootBefore), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  PipeListener listener;
  ASSERT_EQ(listener.Listen(L"SenderCheck"), PipeResult::Ok);
  std::filesystem::remove(process::ClientRecordFile(kNobody));

  struct Case {
    const char* what;
    bool childSends;
    bool recorded;
    GenuineVerdict verdict;
  } cases[] = {
      {"the recorded client itself", false, true, GenuineVerdict::kGenuine},
      {"a process the suite did not start", false, false, GenuineVerdict::kNotStartedBySuite},
      {"a child that kept the recorded client's socket", true, true, GenuineVerdict::kSocketShared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sender sender(L"SenderCheck", c.childSends);
    PipeConnection connection;
    ASSERT_EQ(listener.Accept(connection, 5000), PipeResult::Ok);
    std::string request;
    ASSERT_EQ(connection.Receive(request, 5000), PipeResult::Ok);
    EXPECT_EQ(connection.Peer().pid, sender.pid());
    if (c.recorded) {
      const auto handle = process::ProcessHandle::Open(static_cast<std::uint32_t>(sender.pid()));
      ASSERT_TRUE(handle);
      process::ClientRecord record;
      record.pid = static_cast<std::uint32_t>(sender.pid());
      record.startTime = *handle->StartTime();
      record.program = process::ExecutablePath(static_cast<std::uint32_t>(::getpid()));
      ASSERT_TRUE(process::WriteClientRecord(kNobody, record));
    } else {
      std::filesystem::remove(process::ClientRecordFile(kNobody));
    }
    EXPECT_EQ(JudgeClientPeer(connection.Peer()), c.verdict)
        << process::GenuineVerdictName(JudgeClientPeer(connection.Peer()));
  }
  std::filesystem::remove(process::ClientRecordFile(kNobody));
  ::chmod(root.c_str(), rootBefore.st_mode & 07777);
}

TEST(PipeServerCheck, AUserCannotListenOnItsOwnListenerPipe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a child must try as uid 65534";
  PipeAddress address;
  ASSERT_EQ(ResolvePipeName(kNobodysPipe, address), PipeResult::Ok);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    PipeListener listener;
    ::_exit(listener.Listen(kNobodysPipe) == PipeResult::AccessDenied ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The exit code of a child that runs `work` as `uid`.
int AsUser(std::uint32_t uid, const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(work());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PipeServerCheck, AUserReachesItsOwnListenerPipeAndNoOtherUserDoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the socket is bound as root, children connect as users";
  const fs::path root = testkit::TestRoot();
  struct stat rootBefore {};
  ASSERT_EQ(::stat(root.c_str(), &rootBefore), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  {
    ListeningChild client(false);
    auto connect = [] {
      PipeConnection connection;
      ConnectOptions options;
      options.waitMs = 2000;
      const PipeResult result = ConnectPipe(kNobodysPipe, connection, options);
      return result == PipeResult::Ok ? 0 : result == PipeResult::AccessDenied ? 1 : 2;
    };
    EXPECT_EQ(AsUser(kNobody, connect), 0) << "the pipe's own user";
    EXPECT_EQ(AsUser(kNobody - 1, connect), 1) << "another user";
    // A user can still not put a socket of its own beside it.
    EXPECT_EQ(AsUser(kNobody, [] {
                PipeListener squatter;
                return squatter.Listen(kNobodysPipe) == PipeResult::AccessDenied ? 0 : 1;
              }),
              0);
  }
  ::chmod(root.c_str(), rootBefore.st_mode & 07777);
}

TEST(PipeServerCheck, TheOwnUsersProgramPeerRunsThatVeryRootFileUntraced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the programs under test are root's files";
  const fs::path folder = testkit::MakeTempDir("tool");
  const fs::path tool = folder / "lwsetup";
  fs::copy_file("/bin/sleep", tool);
  ::chmod(tool.c_str(), 0755);
  const fs::path loose = folder / "loose";
  fs::copy_file("/bin/sleep", loose);
  ::chmod(loose.c_str(), 0757);
  auto start = [](const fs::path& program) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return child;
  };
  auto wait_exec = [](pid_t pid, const fs::path& program) {
    // Until the child runs its program (exec is done).
    return testkit::WaitUntil(
        [&] { return process::ExecutablePath(static_cast<std::uint32_t>(pid)) == fs::canonical(program); });
  };
  const pid_t running = start(tool);
  const pid_t runningLoose = start(loose);
  ASSERT_TRUE(wait_exec(running, tool));
  ASSERT_TRUE(wait_exec(runningLoose, loose));
  const pid_t ended = start("/bin/true");
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const struct {
    const char* what;
    PeerCredentials peer;
    fs::path program;
    bool passes;
  } cases[] = {
      {"the tool itself", {running, 0, 0, true}, tool, true},
      {"another program", {running, 0, 0, true}, "/bin/cat", false},
      {"a file others may write", {runningLoose, 0, 0, true}, loose, false},
      {"another user's credentials", {running, kNobody, kNobody, true}, tool, false},
      {"no credentials", {running, 0, 0, false}, tool, false},
      {"a process that ended", {ended, 0, 0, true}, "/bin/true", false},
      {"no tool installed", {running, 0, 0, true}, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnUsersProgramPeer(c.peer, c.program), c.passes) << c.what;

  // Traced, it no longer passes.
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, running, nullptr, nullptr), 0);
  EXPECT_FALSE(IsOwnUsersProgramPeer({running, 0, 0, true}, tool));
  ::kill(running, SIGKILL);
  ::kill(runningLoose, SIGKILL);
  ::waitpid(running, nullptr, 0);
  ::waitpid(runningLoose, nullptr, 0);
}

}  // namespace
}  // namespace platform::pipe
