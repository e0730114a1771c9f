#include "platform/pipe/pipe_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/folders/known_folders.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_name.h"
#include "platform/sync/event.h"
#include "tests/testkit/test_root.h"

namespace fs = std::filesystem;

namespace platform::pipe {
namespace {

constexpr std::uint32_t kNobody = 65534;

struct stat StatOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

fs::path SocketPathOf(std::wstring_view name) {
  PipeAddress a;
  EXPECT_EQ(ResolvePipeName(name, a), PipeResult::Ok);
  fs::create_directories(a.folder);
  return a.socketPath;
}

// A bound socket file at `path`; listening or not.
UniqueFd BindSocketAt(const fs::path& path, bool listen) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  if (listen) {
    EXPECT_EQ(::listen(fd.Get(), 4), 0);
  }
  return fd;
}

TEST(PipeListener, NeverTakesAPathThatIsNotItsOwnStaleSocket) {
  struct Case {
    const char* what;
    std::function<UniqueFd(const fs::path&)> squat;  // returns a descriptor to close afterwards, or none
    PipeResult expected;
    bool needsRoot;
  };
  const std::vector<Case> cases = {
      {"regular file",
       [](const fs::path& p) {
         std::ofstream(p) << "keep me";
         return UniqueFd();
       },
       PipeResult::AccessDenied, false},
      {"symbolic link to a file",
       [](const fs::path& p) {
         std::ofstream(p.string() + ".target") << "keep me";
         fs::create_symlink(p.string() + ".target", p);
         return UniqueFd();
       },
       PipeResult::AccessDenied, false},
      {"symbolic link to a stale socket",
       [](const fs::path& p) {
         UniqueFd fd = BindSocketAt(p.string() + ".sock", false);
         fs::create_symlink(p.string() + ".sock", p);
         return fd;
       },
       PipeResult::AccessDenied, false},
      {"folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         return UniqueFd();
       },
       PipeResult::AccessDenied, false},
      {"live socket of ours", [](const fs::path& p) { return BindSocketAt(p, true); }, PipeResult::Busy, false},
      {"stale socket of another user",
       [](const fs::path& p) {
         UniqueFd fd = BindSocketAt(p, false);
         EXPECT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
         return fd;
       },
       PipeResult::AccessDenied, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("skipped \"%s\": only root can make a socket of another user\n", c.what);
      continue;
    }
    const std::wstring name = L"Squat" + std::to_wstring(n++);
    const fs::path path = SocketPathOf(name);
    UniqueFd fd = c.squat(path);
    const struct stat before = StatOf(path);
    PipeListener listener;
    EXPECT_EQ(listener.Listen(name), c.expected);
    EXPECT_FALSE(listener.IsListening());
    listener.Stop();
    const struct stat after = StatOf(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    fd.Reset();
    // The names repeat in a repeated run of the test.
    fs::remove_all(path);
    fs::remove(path.string() + ".target");
    fs::remove(path.string() + ".sock");
  }
}

TEST(PipeListener, ReplacesItsOwnStaleSocketAndRemovesItOnStop) {
  const fs::path path = SocketPathOf(L"Restart");
  BindSocketAt(path, true).Reset();  // a server that died without cleaning up
  PipeListener listener;
  ASSERT_EQ(listener.Listen(L"Restart"), PipeResult::Ok);
  EXPECT_TRUE(listener.IsListening());
  EXPECT_EQ(listener.Address().socketPath, path);

  // A second server on the same name is refused while the first lives.
  PipeListener second;
  EXPECT_EQ(second.Listen(L"Restart"), PipeResult::Busy);

  listener.Stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  PipeConnection c;
  ConnectOptions options;
  options.waitMs = 0;
  EXPECT_EQ(ConnectPipe(L"Restart", c, options), PipeResult::NoServer);
}

TEST(PipeListener, StopLeavesAPathThatNoLongerHoldsItsSocket) {
  PipeListener listener;
  ASSERT_EQ(listener.Listen(L"Replaced"), PipeResult::Ok);
  const fs::path path = listener.Address().socketPath;
  fs::remove(path);
  std::ofstream(path) << "someone else's";
  listener.Stop();
  EXPECT_TRUE(fs::is_regular_file(path));
  fs::remove(path);
}

TEST(PipeListener, FoldersAndSocketsGetTheirModes) {
  const std::uint32_t me = ::geteuid();
  struct Case {
    std::wstring name;
    std::uint32_t owner;
    mode_t folderMode;
    mode_t socketMode;
    std::uint32_t socketOwner;
  };
  std::vector<Case> cases = {{L"BKWCore_Filter", me, 0755, 0666, me}};
  // A user's listener pipe lies in root's folder for that user: only root
  // makes it, the user may pass to its own socket.
  if (me == 0) cases.push_back({L"BKWCore_Listener-S-1-22-1-65534", 0, 0711, 0600, kNobody});
  for (const Case& c : cases) {
    PipeListener listener;
    ASSERT_EQ(listener.Listen(c.name), PipeResult::Ok);
    const struct stat folder = StatOf(listener.Address().folder);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, c.folderMode) << listener.Address().folder;
    EXPECT_EQ(folder.st_uid, c.owner);
    const struct stat sock = StatOf(listener.Address().socketPath);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    EXPECT_EQ(sock.st_mode & 07777, c.socketMode);
    EXPECT_EQ(sock.st_uid, c.socketOwner);
  }
  if (me == 0) {
    // A folder that others may list is closed again.
    const fs::path folder = folders::UserClientFolder(kNobody);
    ::chmod(folder.c_str(), 0755);
    PipeListener again;
    ASSERT_EQ(again.Listen(L"BKWCore_Listener-S-1-22-1-65534"), PipeResult::Ok);
    EXPECT_EQ(StatOf(folder).st_mode & 07777, 0711u);
  } else {
    PipeListener own;
    EXPECT_EQ(own.Listen(L"BKWCore_Listener-S-1-22-1-" + std::to_wstring(me)), PipeResult::AccessDenied);
  }
}

TEST(PipeListener, AcceptEndsOnStopEventStopCallOrTime) {
  PipeListener listener;
  ASSERT_EQ(listener.Listen(L"Accepting"), PipeResult::Ok);
  PipeConnection c;
  EXPECT_EQ(listener.Accept(c, 20), PipeResult::TimedOut);

  Event stop;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop.Set();
  });
  EXPECT_EQ(listener.Accept(c, INFINITE, &stop), PipeResult::Cancelled);
  setter.join();
  EXPECT_TRUE(listener.IsListening());  // the caller's event stops this wait only

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    listener.Stop();
  });
  EXPECT_EQ(listener.Accept(c, INFINITE), PipeResult::Cancelled);
  stopper.join();
  EXPECT_FALSE(listener.IsListening());
  EXPECT_EQ(listener.Accept(c, 0), PipeResult::NotConnected);

  // A stopped listener can listen again.
  ASSERT_EQ(listener.Listen(L"Accepting"), PipeResult::Ok);
  EXPECT_EQ(listener.Accept(c, 0), PipeResult::TimedOut);
}

// A client socket that writes raw bytes, as a misbehaving peer would.
UniqueFd RawClient(const fs::path& path, const std::string& bytes) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return fd;
}

TEST(PipeListener, RequestsAreBoundedAndAStalledClientTimesOut) {
  ListenOptions options;
  options.maxMessageSize = 16;
  PipeListener listener;
  ASSERT_EQ(listener.Listen(L"Bounded", options), PipeResult::Ok);
  struct Case {
    const char* what;
    std::string bytes;
    PipeResult expected;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"at the maximum", EncodeFrame(std::string(16, 'a')), PipeResult::Ok, std::string(16, 'a')},
      {"one above", EncodeFrame(std::string(17, 'a')), PipeResult::TooLarge, ""},
      {"stalls in the header", EncodeFrame("abc").substr(0, 3), PipeResult::TimedOut, ""},
      {"stalls in the message", EncodeFrame("abcdef").substr(0, 6), PipeResult::TimedOut, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd client = RawClient(listener.Address().socketPath, c.bytes);
    PipeConnection server;
    ASSERT_EQ(listener.Accept(server, 5000), PipeResult::Ok);
    std::string got = "stale";
    EXPECT_EQ(server.Receive(got, 100), c.expected);
    EXPECT_EQ(got, c.request);
    client.Reset();
  }
}

TEST(PipeListener, EachSideSeesTheOtherProcess) {
  PipeListener listener;
  ASSERT_EQ(listener.Listen(L"Creds"), PipeResult::Ok);
  PipeConnection client;
  ASSERT_EQ(ConnectPipe(L"Creds", client), PipeResult::Ok);
  PipeConnection server;
  ASSERT_EQ(listener.Accept(server, 5000), PipeResult::Ok);
  for (const PeerCredentials& peer : {server.Peer(), client.Peer()}) {
    EXPECT_TRUE(peer.valid);
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_EQ(peer.gid, ::getegid());
  }
}

TEST(PipeListener, SeesTheUidOfAClientThatDroppedPrivilegesAndKeepsItFromRootsFolder) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: a child must switch to uid 65534 before it connects";
  }
  // The child, as nobody, must be able to walk down to the socket folder.
  const fs::path root = testkit::TestRoot();
  const struct stat rootBefore = StatOf(root);
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  PipeListener listener;
  ASSERT_EQ(listener.Listen(L"Dropped"), PipeResult::Ok);
  PipeListener rootsOwn;  // root's listener pipe: its folder admits root alone
  ASSERT_EQ(rootsOwn.Listen(L"BKWCore_Listener-S-1-5-18"), PipeResult::Ok);
  for (fs::path p = listener.Address().folder; p != root; p = p.parent_path()) {
    ASSERT_EQ(StatOf(p).st_mode & 0001, 0001u) << p;
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    PipeConnection c;
    ConnectOptions options;
    options.waitMs = 0;
    if (ConnectPipe(L"BKWCore_Listener-S-1-5-18", c, options) != PipeResult::AccessDenied) ::_exit(6);
    options.waitMs = 2000;
    if (ConnectPipe(L"Dropped", c, options) != PipeResult::Ok) ::_exit(4);
    ::_exit(c.Send("from nobody", 2000) == PipeResult::Ok ? 0 : 5);
  }
  PipeConnection server;
  ASSERT_EQ(listener.Accept(server, 5000), PipeResult::Ok);
  EXPECT_EQ(server.Peer().uid, kNobody);
  EXPECT_EQ(server.Peer().gid, kNobody);
  EXPECT_EQ(server.Peer().pid, child);
  std::string request;
  EXPECT_EQ(server.Receive(request, 5000), PipeResult::Ok);
  EXPECT_EQ(request, "from nobody");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::chmod(root.c_str(), rootBefore.st_mode & 07777);
}

}  // namespace
}  // namespace platform::pipe
