// The channel between a user's client and the filters of the user's
// programs, on real sockets under the test root: where sinks may live,
// what reaches them, and who counts as the client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <chrono>
#include <string>
#include <thread>

#include "platform/base/unique_fd.h"
#include "platform/folders/known_folders.h"
#include "platform/process/client_record.h"
#include "platform/process/proc_text.h"
#include "platform/process/process_list.h"
#include "platform/sink/sink_broadcast.h"
#include "platform/sink/sink_folder.h"
#include "platform/sink/sink_message.h"
#include "platform/sink/sink_sender_check.h"
#include "platform/sink/sink_socket.h"
#include "tests/testkit/wait_until.h"

namespace platform::sink {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kOtherUid = 54321;

fs::path RuntimeFolder(std::uint32_t uid) { return folders::UnderRoot("/run/user") / std::to_string(uid); }

// A fresh runtime folder of `uid` as a login session makes it.
void MakeRuntimeFolder(std::uint32_t uid) {
  std::error_code error;
  fs::remove_all(RuntimeFolder(uid), error);
  fs::create_directories(RuntimeFolder(uid));
  ASSERT_EQ(chmod(RuntimeFolder(uid).c_str(), 0700), 0);
  ASSERT_EQ(chown(RuntimeFolder(uid).c_str(), uid, uid), 0);
}

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (folders of other users)";
    MakeRuntimeFolder(0);
  }
};

TEST_F(SinkTest, TheFolderIsRefusedWhereAnotherUserCouldSteerIt) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    SinkFolderResult expected;
  };
  const fs::path runtime = RuntimeFolder(0);
  const fs::path elsewhere = folders::UnderRoot("/elsewhere");
  const Case cases[] = {
      {"a fresh runtime folder", [] {}, SinkFolderResult::kOk},
      {"no runtime folder", [&] { fs::remove_all(runtime); }, SinkFolderResult::kMissing},
      {"runtime folder of another user",
       [&] { ASSERT_EQ(chown(runtime.c_str(), kOtherUid, kOtherUid), 0); }, SinkFolderResult::kUnsafe},
      {"runtime folder writable by others", [&] { ASSERT_EQ(chmod(runtime.c_str(), 0777), 0); },
       SinkFolderResult::kUnsafe},
      {"product folder is a link",
       [&] {
         fs::create_directories(elsewhere / "sinks");
         chmod((elsewhere / "sinks").c_str(), 0700);
         fs::create_directory_symlink(elsewhere, runtime / "kinshield");
       },
       SinkFolderResult::kUnsafe},
      {"sinks folder of another user",
       [&] {
         fs::create_directories(runtime / "kinshield" / "sinks");
         ASSERT_EQ(chown((runtime / "kinshield" / "sinks").c_str(), kOtherUid, kOtherUid), 0);
       },
       SinkFolderResult::kUnsafe},
      {"sinks folder readable by others",
       [&] {
         fs::create_directories(runtime / "kinshield" / "sinks");
         ASSERT_EQ(chmod((runtime / "kinshield" / "sinks").c_str(), 0755), 0);
       },
       SinkFolderResult::kUnsafe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeRuntimeFolder(0);
    c.arrange();
    UniqueFd folder;
    EXPECT_EQ(OpenSinkFolder(0, true, folder), c.expected);
    EXPECT_EQ(folder.Valid(), c.expected == SinkFolderResult::kOk);
  }
  // The sender never makes the folders.
  MakeRuntimeFolder(0);
  UniqueFd folder;
  EXPECT_EQ(OpenSinkFolder(0, false, folder), SinkFolderResult::kMissing);
}

// Sends raw bytes to the sink named `name` in `folder` from a socket of
// its own.
void SendRaw(int folder, const std::string& name, const std::string& bytes) {
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const std::string path = PathInFolder(folder, name);
  std::memcpy(to.sun_path, path.data(), path.size());
  ASSERT_EQ(sendto(fd.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
}

TEST_F(SinkTest, ABroadcastReachesEverySinkWithItsSenderNamedAndThePingIsAnswered) {
  UniqueFd folder;
  ASSERT_EQ(OpenSinkFolder(0, true, folder), SinkFolderResult::kOk);
  SinkSocket first = SinkSocket::Bind(folder.Get(), "4001");
  SinkSocket second = SinkSocket::Bind(folder.Get(), "4002");
  ASSERT_TRUE(first.Valid() && second.Valid());
  // Not sinks: a file with a sink's name, a link to a sink, another name.
  std::ofstream(SinkFolderPath(0) / "4003") << "x";
  fs::create_symlink(SinkFolderPath(0) / "4001", SinkFolderPath(0) / "4004");
  SinkSocket notNamed = SinkSocket::Bind(folder.Get(), "control");
  ASSERT_TRUE(notNamed.Valid());

  std::thread answering([&] {
    for (SinkSocket* sink : {&first, &second}) {
      SinkDatagram datagram;
      ASSERT_TRUE(sink->Receive(datagram));
      EXPECT_EQ(datagram.message, kSinkPing);
      EXPECT_TRUE(datagram.credentialsKnown);
      EXPECT_EQ(datagram.pid, static_cast<std::uint32_t>(getpid()));
      EXPECT_EQ(datagram.uid, 0u);
      EXPECT_TRUE(sink->Answer(datagram, "answer of " + std::to_string(sink->Descriptor())));
    }
  });
  const BroadcastOutcome outcome = BroadcastToSinks(0, kSinkPing, std::chrono::seconds(30));
  answering.join();
  EXPECT_EQ(outcome.folder, SinkFolderResult::kOk);
  EXPECT_EQ(outcome.reached, 2);
  EXPECT_EQ(outcome.missed, 0);
  ASSERT_EQ(outcome.answers.size(), 2u);
  for (const SinkAnswer& answer : outcome.answers) {
    EXPECT_EQ(answer.pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_TRUE(answer.text.starts_with("answer of ")) << answer.text;
  }
}

TEST_F(SinkTest, ASinkOfAnEndedProgramIsRemovedAndAFullOneIsSkippedWithoutWaiting) {
  UniqueFd folder;
  ASSERT_EQ(OpenSinkFolder(0, true, folder), SinkFolderResult::kOk);
  {
    SinkSocket ended = SinkSocket::Bind(folder.Get(), "5001");
    ASSERT_TRUE(ended.Valid());
  }
  SinkSocket full = SinkSocket::Bind(folder.Get(), "5002");
  ASSERT_TRUE(full.Valid());
  // Fill its queue: no one reads it.
  int sent = 0;
  while (sent < 100000) {
    if (BroadcastToSinks(0, kSinkRefreshUserData).missed == 1) break;
    ++sent;
  }
  const BroadcastOutcome outcome = BroadcastToSinks(0, kSinkDropConnections);
  EXPECT_EQ(outcome.reached, 0);
  EXPECT_EQ(outcome.missed, 1);
  EXPECT_EQ(outcome.stale, 0);  // removed by the first broadcast already
  EXPECT_FALSE(fs::exists(fs::symlink_status(SinkFolderPath(0) / "5001")));
  EXPECT_TRUE(fs::exists(SinkFolderPath(0) / "5002"));
}

TEST_F(SinkTest, ADatagramOfAnotherSizeIsNoBroadcastAndItsWholeLengthIsSeen) {
  UniqueFd folder;
  ASSERT_EQ(OpenSinkFolder(0, true, folder), SinkFolderResult::kOk);
  SinkSocket sink = SinkSocket::Bind(folder.Get(), "6001");
  ASSERT_TRUE(sink.Valid());
  const auto broadcast = EncodeBroadcast(kSinkDropConnections);
  const std::string exact(broadcast.begin(), broadcast.end());
  struct Case {
    std::string bytes;
    std::optional<std::uint32_t> message;
  };
  const Case cases[] = {
      {exact, kSinkDropConnections},
      {exact + "x", std::nullopt},
      {exact.substr(0, 3), std::nullopt},
      {"", std::nullopt},
      {std::string(1000, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SendRaw(folder.Get(), "6001", c.bytes);
    SinkDatagram datagram;
    ASSERT_TRUE(sink.Receive(datagram));
    EXPECT_EQ(datagram.size, c.bytes.size());
    EXPECT_EQ(datagram.message, c.message);
    // An unbound sender has no address to answer.
    EXPECT_FALSE(sink.Answer(datagram, "x"));
  }
}

// A child process that runs as `uid` (saved uid `saved`) and waits until
// the test lets it go, optionally non-dumpable.
class Sender {
 public:
  Sender(std::uint32_t uid, std::uint32_t saved, bool dumpable) {
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, saved) != 0) _exit(1);
      // A change of uids leaves a process non-dumpable; a program the user
      // starts is dumpable.
      if (prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0) != 0) _exit(1);
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      (void)read(go[0], &byte, 1);
      _exit(0);
    }
    platform::UniqueFd readyRead(ready[0]);
    platform::UniqueFd{ready[1]}.Reset();
    platform::UniqueFd{go[0]}.Reset();
    m_go.Reset(go[1]);
    char byte = 0;
    m_ready = read(readyRead.Get(), &byte, 1) == 1;
  }
  ~Sender() { End(); }
  void End() {
    if (m_pid <= 0) return;
    // Other senders forked later hold copies of the pipe: a kill ends it.
    m_go.Reset();
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
  bool ready() const { return m_ready; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(m_pid); }

 private:
  pid_t m_pid = -1;
  platform::UniqueFd m_go;
  bool m_ready = false;
};

// The verdict as a program of `uid` reaches it: the sink runs in the
// user's own program, which sees less of a non-dumpable process than root.
SenderVerdict JudgeAs(std::uint32_t asUid, bool credentials, std::uint32_t pid, std::uint32_t uid,
                      const fs::path& program) {
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(asUid, asUid, asUid) != 0 || setresuid(asUid, asUid, asUid) != 0) _exit(100);
    _exit(static_cast<int>(JudgeSender(credentials, pid, uid, asUid, program)));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) < 100 ? static_cast<SenderVerdict>(WEXITSTATUS(status))
                                                        : SenderVerdict::kGone;
}

TEST(SinkSenderCheck, OnlyRootOrTheUsersClientProgramIsAccepted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of another user)";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  Sender client(kOtherUid, kOtherUid, true);
  Sender hidden(kOtherUid, kOtherUid, false);
  Sender setUid(kOtherUid, 0, true);
  ASSERT_TRUE(client.ready() && hidden.ready() && setUid.ready());
  struct Case {
    const char* what;
    bool credentials;
    std::uint32_t pid;
    std::uint32_t uid;
    fs::path program;
    SenderVerdict expected;
  };
  const Case cases[] = {
      {"no credentials", false, client.pid(), kOtherUid, self, SenderVerdict::kNoCredentials},
      {"root", true, static_cast<std::uint32_t>(getpid()), 0, "", SenderVerdict::kAccepted},
      {"another user", true, client.pid(), kOtherUid + 1, self, SenderVerdict::kOtherUser},
      {"the client program", true, client.pid(), kOtherUid, self, SenderVerdict::kAccepted},
      {"another program of the user", true, client.pid(), kOtherUid, "/usr/bin/python3", SenderVerdict::kNotClient},
      {"no client installed", true, client.pid(), kOtherUid, "", SenderVerdict::kNotClient},
      {"a non-dumpable process of the user", true, hidden.pid(), kOtherUid, "/usr/bin/python3",
       SenderVerdict::kAccepted},
      {"a process that keeps root as its saved uid", true, setUid.pid(), kOtherUid, self, SenderVerdict::kOtherUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JudgeAs(kOtherUid, c.credentials, c.pid, c.uid, c.program), c.expected);
  }
  const std::uint32_t endedPid = client.pid();
  client.End();
  EXPECT_EQ(JudgeAs(kOtherUid, true, endedPid, kOtherUid, self), SenderVerdict::kGone);
}

// A process of the user that runs a program of root's bound over the
// installed client's path, in a user and mount namespace of its own (what
// any member can make): its exe link reads as the client's path.
class BoundSender {
 public:
  BoundSender(std::uint32_t uid, const fs::path& client, const fs::path& impostor) {
    m_pid = fork();
    if (m_pid != 0) return;
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 || unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        mount(impostor.c_str(), client.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(3);
    }
    execl(client.c_str(), client.c_str(), "60", static_cast<char*>(nullptr));
    _exit(4);
  }
  ~BoundSender() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(m_pid); }
  bool Runs(const fs::path& path) const {
    return testkit::WaitUntil([&] {
      std::error_code error;
      return fs::read_symlink("/proc/" + std::to_string(m_pid) + "/exe", error) == path;
    });
  }

 private:
  pid_t m_pid = -1;
};

// Who the client is rests on files and on root's record, never on a path:
// a file bound over the client's path is another program, and where root
// recorded the client it started, a hidden process of the user is the
// client only when it is that very one.
TEST(SinkSenderCheck, TheClientIsProvedByItsFileAndRootsRecordNotByAPath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of another user)";
  ::chmod(folders::Root().c_str(), 0711);
  const fs::path folder = folders::UnderRoot("/opt/sinkclient");
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  const fs::path client = folder / "ksd";
  const fs::path impostor = folder / "impostor";
  for (const fs::path& copy : {client, impostor}) {
    fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
  }
  BoundSender bound(kOtherUid, client, impostor);
  ASSERT_TRUE(bound.Runs(client)) << "user namespaces are needed for this row";
  EXPECT_EQ(JudgeAs(kOtherUid, true, bound.pid(), kOtherUid, client), SenderVerdict::kNotClient);

  Sender recorded(kOtherUid, kOtherUid, false);
  Sender other(kOtherUid, kOtherUid, false);
  ASSERT_TRUE(recorded.ready() && other.ready());
  std::string stat;
  ASSERT_TRUE(process::ReadProcFile(recorded.pid(), "stat", &stat));
  const std::optional<std::uint64_t> started = process::ParseStatStartTime(stat);
  ASSERT_TRUE(started);
  ASSERT_TRUE(process::WriteClientRecord(kOtherUid, {recorded.pid(), *started, 0, client}));
  // As the client's start leaves it: the user reaches her folder by name.
  ASSERT_EQ(::chmod(folders::UserClientFolder(kOtherUid).c_str(), 0711), 0);
  struct Row {
    const char* what;
    std::uint32_t pid;
    SenderVerdict expected;
  };
  const Row rows[] = {
      {"the recorded client", recorded.pid(), SenderVerdict::kAccepted},
      {"another hidden process of the user", other.pid(), SenderVerdict::kNotClient},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(JudgeAs(kOtherUid, true, row.pid, kOtherUid, client), row.expected);
  }
  ASSERT_TRUE(process::WriteClientRecord(kOtherUid, {recorded.pid(), *started + 1, 0, client}));
  EXPECT_EQ(JudgeAs(kOtherUid, true, recorded.pid(), kOtherUid, client), SenderVerdict::kNotClient)
      << "a process with the recorded pid that started at another time";
  process::RemoveClientRecord(kOtherUid, recorded.pid());
}

}  // namespace
}  // namespace platform::sink
