#include "platform/netfilter/socket_owner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/netfilter/testing/fake_proc.h"
#include "tests/testkit/test_root.h"

namespace platform::netfilter {
namespace {

namespace fs = std::filesystem;

// Program 42 (uid 1000) opens socket `inode` at descriptor `fd`: the finder
// names it, at that descriptor, reading `links` links to find it.
void ExpectNewSocketFound(FakeProc& proc, SocketOwnerFinder& finder, int fd, std::uint64_t inode,
                          std::uint64_t links) {
  proc.Descriptor(42, fd, "socket:[" + std::to_string(inode) + "]");
  const std::uint64_t before = finder.links_read();
  int found = -1;
  EXPECT_EQ(finder.FindPidOfSocket(inode, 1000, &found), 42);
  EXPECT_EQ(found, fd);
  EXPECT_EQ(finder.links_read() - before, links);
}

TEST(SocketOwnerTest, FallsBackToTheSocketTableAndFindsTheHoldingProcess) {
  FakeProc proc;
  // 192.0.2.7:40000 -> 198.51.100.9:443, uid 1234, inode 987654.
  proc.SocketTable("   0: 070200C0:9C40 096433C6:01BB 01 00000000:00000000 00:00000000 00000000  1234 0 987654 1\n");
  proc.Process(10, "/usr/bin/other", {"/dev/null", "socket:[98765]", "socket:[9876540]"});
  proc.Process(42, "/usr/bin/browser", {"/dev/null", "pipe:[5]", "socket:[987654]"});

  SocketOwnerFinder finder(proc.root());
  const Endpoint local = *Endpoint::Parse("192.0.2.7:40000");
  const Endpoint remote = *Endpoint::Parse("198.51.100.9:443");
  auto owner = finder.Find(local, remote);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->uid, 1234u);
  EXPECT_EQ(owner->inode, 987654u);
  EXPECT_EQ(owner->pid, 42);
  EXPECT_EQ(owner->executable, "/usr/bin/browser");
  EXPECT_EQ(owner->fd, 2);
  EXPECT_TRUE(owner->processRead);
  EXPECT_EQ(owner->processUid, 1000u);

  // The process found last is asked first, and a socket nobody holds any
  // more has no process.
  EXPECT_EQ(finder.FindPidOfSocket(987654, 1234), 42);
  EXPECT_EQ(finder.FindPidOfSocket(98765, 1234), 10);
  EXPECT_EQ(finder.FindPidOfSocket(1, 1234), 0);

  EXPECT_FALSE(finder.Find(remote, local).has_value());
}

// Reading every process's descriptors is what made new connections slow on
// a busy machine; a user's sockets are looked for first in the processes
// where that user's sockets were found before.
TEST(SocketOwnerTest, AsksTheUsersRecentProcessesBeforeEveryProcess) {
  FakeProc proc;
  proc.Process(10, "/usr/bin/other", {"socket:[1]"});
  proc.Process(42, "/usr/bin/browser", {"socket:[100]", "socket:[101]"});
  proc.Process(43, "/usr/bin/mail", {"socket:[200]"});
  SocketOwnerFinder finder(proc.root());
  struct Case {
    std::uint64_t inode;
    std::uint32_t uid;
    pid_t pid;
    std::uint64_t full_scans;  // after the lookup
  };
  const Case cases[] = {
      {100, 1000, 42, 1},  // nothing remembered yet
      {101, 1000, 42, 1},  // the same process again
      {200, 1000, 43, 2},  // another process of the user
      {100, 1000, 42, 2},  // both are remembered now
      {200, 1000, 43, 2},
      {1, 2000, 10, 3},    // each uid remembers its own processes
      {999, 1000, 0, 4},   // a socket nobody holds: one full look, in vain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inode);
    EXPECT_EQ(finder.FindPidOfSocket(c.inode, c.uid), c.pid);
    EXPECT_EQ(finder.full_scans(), c.full_scans);
  }
  // A remembered process that has gone is passed over.
  fs::remove_all(proc.root() / "42");
  EXPECT_EQ(finder.FindPidOfSocket(100, 1000), 0);
}

// A program that closes connections and opens new ones gets the lowest
// free descriptor for each: the numbers its closed connections left are
// tried first, lowest first, at one readlink each, and a full look is the
// last resort.
TEST(SocketOwnerTest, TriesTheDescriptorsOfClosedConnectionsFirst) {
  FakeProc proc;
  std::vector<std::string> links(40, "/dev/null");
  for (int open : {9, 17, 20, 31}) links[open] = "socket:[" + std::to_string(1000 + open) + "]";
  proc.Process(42, "/usr/bin/wrk", links);
  proc.Process(43, "/usr/bin/other", {"/dev/null", "socket:[7]"});
  SocketOwnerFinder finder(proc.root());
  int fd = -1;
  for (int open : {20, 31, 9, 17}) {
    ASSERT_EQ(finder.FindPidOfSocket(1000 + open, 1000, &fd), 42);
    EXPECT_EQ(fd, open);
  }
  const std::uint64_t scans = finder.full_scans();

  // The connections at 31, 9 and 17 closed (in that order); new ones take
  // 9, then 17, then 31.
  for (int closed : {31, 9, 17}) finder.NoteClosed(1000, 42, closed, 1000 + closed);
  struct Case {
    int fd;
    std::uint64_t inode;
    std::uint64_t links;  // readlinks the lookup takes
  };
  const Case cases[] = {{9, 2009, 1}, {17, 2017, 1}, {31, 2031, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fd);
    ExpectNewSocketFound(proc, finder, c.fd, c.inode, c.links);
  }
  EXPECT_EQ(finder.full_scans(), scans);

  // Notes that would only cost readlinks are not taken: one for a process
  // not remembered, another uid's, one for a socket never found there, and
  // one that comes after the number was found taken again (9 holds 2009).
  finder.NoteClosed(1000, 77, 5, 1005);
  finder.NoteClosed(2000, 42, 5, 1005);
  finder.NoteClosed(1000, 42, 5, 1005);
  finder.NoteClosed(1000, 42, 9, 1009);
  proc.Descriptor(42, 31, "socket:[3031]");
  const std::uint64_t before = finder.links_read();
  EXPECT_EQ(finder.FindPidOfSocket(3031, 1000, &fd), 42);
  EXPECT_EQ(fd, 31);
  EXPECT_EQ(finder.links_read() - before, 1u);  // where the last one was
}

// A guess is only where to look: the socket's inode decides, so a number
// taken by another file, a process gone, or a pid given to another process
// never names a wrong owner.
TEST(SocketOwnerTest, StaleGuessesNeverNameAWrongOwner) {
  FakeProc proc;
  proc.Process(42, "/usr/bin/browser", {"/dev/null", "socket:[100]", "socket:[101]"});
  proc.Process(43, "/usr/bin/mail", {"/dev/null", "socket:[300]", "socket:[301]"});
  SocketOwnerFinder finder(proc.root());
  int fd = -1;
  ASSERT_EQ(finder.FindPidOfSocket(101, 1000, &fd), 42);
  ASSERT_EQ(finder.FindPidOfSocket(100, 1000, &fd), 42);
  ASSERT_EQ(finder.FindPidOfSocket(300, 1000, &fd), 43);

  // 42's connection at 2 closed, and a file took the number.
  finder.NoteClosed(1000, 42, 2, 101);
  proc.Descriptor(42, 2, "/tmp/file");
  EXPECT_EQ(finder.FindPidOfSocket(301, 1000, &fd), 43);
  EXPECT_EQ(fd, 2);

  // 42 ended and its pid went to a process of another program, whose
  // descriptor 1 is another socket: the lookup of 42's old socket finds
  // nobody, and the new holder of 101 is found where it really is.
  finder.NoteClosed(1000, 42, 1, 100);
  proc.Process(42, "/usr/bin/game", {"/dev/null", "socket:[500]"}, 1000);
  proc.Process(44, "/usr/bin/browser", {"/dev/null", "/dev/null", "socket:[101]"});
  EXPECT_EQ(finder.FindPidOfSocket(100, 1000, &fd), 0);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(finder.FindPidOfSocket(101, 1000, &fd), 44);
  EXPECT_EQ(fd, 2);
  EXPECT_EQ(finder.FindPidOfSocket(500, 1000, &fd), 42);
  EXPECT_EQ(fd, 1);

  // The facts are those of the process that holds the socket now, read
  // through the process held since, not the pid's earlier holder.
  for (int round = 0; round < 2; ++round) {
    SocketOwner owner;
    owner.uid = 1000;
    owner.inode = 500;
    finder.Complete(owner);
    EXPECT_EQ(owner.pid, 42);
    EXPECT_TRUE(owner.processRead);
    EXPECT_EQ(owner.executable, "/usr/bin/game");
  }
}

// Under load the relay hears of a close mostly after the program has opened
// its next socket at that number, and many of a program's new connections
// wait for their lookup at once. A look through a remembered process's
// descriptors passes the sockets opened since it was last read; their own
// lookups, which follow, read where each was passed, once.
TEST(SocketOwnerTest, SocketsPassedOnTheWayAreGuessedNext) {
  FakeProc proc;
  std::vector<std::string> links(12, "/dev/null");
  links[3] = "socket:[103]";
  proc.Process(42, "/usr/bin/wrk", links);
  proc.Process(43, "/usr/bin/mail", {"/dev/null", "socket:[300]"});
  SocketOwnerFinder finder(proc.root());
  int fd = -1;
  ASSERT_EQ(finder.FindPidOfSocket(300, 1000, &fd), 43);
  ASSERT_EQ(finder.FindPidOfSocket(103, 1000, &fd), 42);
  // Three new sockets in 42, then a lookup that reads all of 42's
  // descriptors on its way to a new one of 43.
  for (int open : {5, 7, 10}) proc.Descriptor(42, open, "socket:[" + std::to_string(200 + open) + "]");
  proc.Descriptor(43, 0, "socket:[301]");
  ASSERT_EQ(finder.FindPidOfSocket(301, 1000, &fd), 43);
  const std::uint64_t scans = finder.full_scans();
  for (int open : {10, 5, 7}) {
    SCOPED_TRACE(open);
    const std::uint64_t before = finder.links_read();
    EXPECT_EQ(finder.FindPidOfSocket(200 + open, 1000, &fd), 42);
    EXPECT_EQ(fd, open);
    // Where it was passed, after 43's last descriptor for the first (43
    // was met last).
    EXPECT_EQ(finder.links_read() - before, open == 10 ? 2u : 1u);
  }
  EXPECT_EQ(finder.full_scans(), scans);
}

// A burst of one program's connections: the first lookup reads the whole
// listing, and each later socket it passed is taken without a readlink when
// that look came after the connection was accepted (the process held it
// then), and checked with one readlink otherwise.
TEST(SocketOwnerTest, ABurstsSocketsSeenAfterTheirAcceptNeedNoSecondLook) {
  using Clock = SocketOwnerFinder::Clock;
  struct Case {
    const char* name;
    bool acceptedBeforeTheLook;
    std::uint64_t linksPerLookup;
  } const cases[] = {
      {"accepted before the look", true, 0},
      {"accepted after the look", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    constexpr int kBurst = 300;
    std::vector<std::string> links(3, "/dev/null");
    for (int i = 0; i < kBurst; ++i) links.push_back("socket:[" + std::to_string(5000 + i) + "]");
    proc.Process(42, "/usr/bin/wrk", links);
    SocketOwnerFinder finder(proc.root());
    int fd = -1;
    // The program is remembered (and held) from an earlier connection.
    ASSERT_EQ(finder.FindPidOfSocket(5000, 1000, &fd), 42);
    const Clock::time_point accepted = Clock::now();
    ASSERT_EQ(finder.FindPidOfSocket(5001, 1000, &fd, accepted), 42);
    const Clock::time_point since = c.acceptedBeforeTheLook ? accepted : Clock::now() + std::chrono::hours(1);
    const std::uint64_t scans = finder.full_scans();
    const std::uint64_t before = finder.links_read();
    for (int i = 2; i < kBurst; ++i) {
      SocketOwner owner;
      owner.uid = 1000;
      owner.inode = 5000 + static_cast<std::uint64_t>(i);
      finder.Complete(owner, since);
      ASSERT_EQ(owner.pid, 42);
      ASSERT_EQ(owner.fd, 3 + i);
      ASSERT_EQ(owner.executable, "/usr/bin/wrk");
    }
    EXPECT_EQ(finder.links_read() - before, c.linksPerLookup * (kBurst - 2));
    EXPECT_EQ(finder.full_scans(), scans);
  }
}

// What a look saw in a process is never taken unchecked for another one:
// not once the process has ended (its socket is looked for anew, where it is
// now), and not for the next process under its pid.
TEST(SocketOwnerTest, ANotedSocketNeverNamesTheNextHolderOfAPid) {
  using Clock = SocketOwnerFinder::Clock;
  FakeProc proc;
  proc.Process(42, "/usr/bin/browser", {"/dev/null", "socket:[100]"});
  SocketOwnerFinder finder(proc.root());
  ASSERT_EQ(finder.FindPidOfSocket(100, 1000), 42);
  // 42 opens 201 and 202; a lookup after both were accepted passes them.
  const Clock::time_point accepted = Clock::now();
  proc.Descriptor(42, 2, "socket:[201]");
  proc.Descriptor(42, 3, "socket:[202]");
  proc.Descriptor(42, 4, "socket:[203]");
  ASSERT_EQ(finder.FindPidOfSocket(203, 1000, nullptr, accepted), 42);

  // 42 ends; a child of it (44) holds 201 now, and pid 42 goes to another
  // program that holds a socket of its own.
  proc.End(42);
  proc.Process(44, "/usr/bin/browser-child", {"/dev/null", "/dev/null", "socket:[201]"});
  proc.Process(42, "/usr/bin/game", {"/dev/null", "socket:[500]"});
  SocketOwner owner;
  owner.uid = 1000;
  owner.inode = 201;
  finder.Complete(owner, accepted);
  EXPECT_EQ(owner.pid, 44);
  EXPECT_EQ(owner.executable, "/usr/bin/browser-child");

  // The new 42 is found by its own socket; 202, passed in the old one, is
  // then nobody's (the new 42 does not hold it), never the new 42's.
  ASSERT_EQ(finder.FindPidOfSocket(500, 1000), 42);
  SocketOwner stale;
  stale.uid = 1000;
  stale.inode = 202;
  finder.Complete(stale, accepted);
  EXPECT_EQ(stale.pid, 0);
  EXPECT_FALSE(stale.processRead);
}

// A shell's connection (bash's /dev/tcp, then `exec timeout cat <&3`) is
// looked up while the shell goes on: a redirection moves the socket to
// another descriptor for one command, the shell execs, a command that shared
// the socket ends. None of it may leave the connection without its process
// (a member's connection without its member), and a pid whose process let
// go of the socket never names its next holder.
TEST(SocketOwnerTest, AProcessThatChangesWhileItIsLookedUpKeepsItsConnection) {
  using Step = SocketOwnerFinder::Step;
  struct Case {
    const char* name;
    int shellFd;  // where the shell 40 has the socket
    bool child;   // 41 (a command the shell started) shares it, at 3
    Step step;    // when the change comes, to the process found then
    std::function<void(FakeProc&, pid_t)> change;
    pid_t pid;
    int fd;
    const char* executable;
  };
  const Case cases[] = {
      {"the shell moves it into place (dup2 to 3, close 4)", 4, false, Step::kScanned,
       [](FakeProc& proc, pid_t pid) {
         proc.Descriptor(pid, 3, "socket:[700]");
         fs::remove(proc.root() / std::to_string(pid) / "fd" / "4");
       },
       40, 3, "/usr/bin/bash"},
      {"the shell execs", 3, false, Step::kHeld,
       [](FakeProc& proc, pid_t pid) {
         fs::remove(proc.root() / std::to_string(pid) / "exe");
         fs::create_symlink("/usr/bin/timeout", proc.root() / std::to_string(pid) / "exe");
       },
       40, 3, "/usr/bin/timeout"},
      {"the command found first ends before it is held", 3, true, Step::kScanned,
       [](FakeProc& proc, pid_t pid) { proc.End(pid); }, 40, 3, "/usr/bin/bash"},
      {"the command ends before its facts are read", 3, true, Step::kHeld,
       [](FakeProc& proc, pid_t pid) { proc.End(pid); }, 40, 3, "/usr/bin/bash"},
      {"the command's pid goes to a program that does not hold it", 3, true, Step::kScanned,
       [](FakeProc& proc, pid_t pid) {
         proc.End(pid);
         proc.Process(pid, "/usr/bin/game", {"socket:[900]"}, 0);
       },
       40, 3, "/usr/bin/bash"},
      {"its only holder ends before its facts are read", 3, false, Step::kHeld,
       [](FakeProc& proc, pid_t pid) { proc.End(pid); }, 0, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    std::vector<std::string> shell(c.shellFd, "/dev/null");
    shell.push_back("socket:[700]");
    proc.Process(40, "/usr/bin/bash", shell);
    if (c.child) proc.Process(41, "/usr/bin/sleep", {"/dev/null", "/dev/null", "/dev/null", "socket:[700]"});
    SocketOwnerFinder finder(proc.root());
    bool changed = false;
    finder.SetStepHookForTesting([&](Step step, pid_t pid) {
      if (changed || step != c.step) return;
      changed = true;
      c.change(proc, pid);
    });
    // The made-up folders are the test's own: its uid's processes, newest
    // (the command) first.
    SocketOwner owner;
    owner.uid = geteuid();
    owner.inode = 700;
    finder.Complete(owner);
    EXPECT_TRUE(changed);
    EXPECT_EQ(owner.pid, c.pid);
    EXPECT_EQ(owner.fd, c.fd);
    EXPECT_EQ(owner.processRead, c.pid != 0);
    EXPECT_EQ(owner.executable, c.executable);
    if (c.pid != 0) {
      EXPECT_EQ(owner.processUid, 1000u);
    }
  }
}

// A closed number that keeps missing (another file holds it for good) is
// let go after a few lookups instead of costing a readlink each time.
TEST(SocketOwnerTest, ForgetsAClosedDescriptorThatKeepsMissing) {
  FakeProc proc;
  proc.Process(42, "/usr/bin/browser", {"/dev/null", "socket:[100]", "socket:[102]", "/dev/null"});
  SocketOwnerFinder finder(proc.root());
  int fd = -1;
  ASSERT_EQ(finder.FindPidOfSocket(102, 1000, &fd), 42);
  ASSERT_EQ(finder.FindPidOfSocket(100, 1000, &fd), 42);
  finder.NoteClosed(1000, 42, 2, 102);
  proc.Descriptor(42, 2, "/dev/null");
  // Each lookup of 100 (at the last found descriptor) reads 2 first while
  // the note lasts, then 1 only.
  std::vector<std::uint64_t> reads;
  for (int i = 0; i < SocketOwnerFinder::kClosedMisses + 1; ++i) {
    const std::uint64_t before = finder.links_read();
    ASSERT_EQ(finder.FindPidOfSocket(100, 1000, &fd), 42);
    reads.push_back(finder.links_read() - before);
  }
  std::vector<std::uint64_t> expected(SocketOwnerFinder::kClosedMisses, 2);
  expected.push_back(1);
  EXPECT_EQ(reads, expected);
}

// A busy program (pid 42, wrk under close load) holding sockets 1003 to
// 1039 at descriptors 3 to 39, whose numbers the finder has read once.
struct BusyProgram {
  BusyProgram() : links(40, "/dev/null"), finder(proc.root()) {
    for (int fd = 3; fd < 40; ++fd) links[fd] = "socket:[" + std::to_string(1000 + fd) + "]";
    proc.Process(42, "/usr/bin/wrk", links);
    int fd = -1;
    EXPECT_EQ(finder.FindPidOfSocket(1003, 1000, &fd), 42);
    EXPECT_EQ(finder.FindPidOfSocket(1004, 1000, &fd), 42);  // reads them all
  }
  FakeProc proc;
  std::vector<std::string> links;
  SocketOwnerFinder finder;
};

// A busy program (wrk under close load: dozens of live connections) opens
// a socket whose number no note named. Its live connections' numbers are
// known from the last look and are not read again; a number taken again
// unnoticed is still found, by a look through every descriptor.
TEST(SocketOwnerTest, ALookReadsOnlyTheNumbersWhoseHolderIsNotKnown) {
  BusyProgram busy;
  FakeProc& proc = busy.proc;
  SocketOwnerFinder& finder = busy.finder;
  int fd = -1;
  struct Case {
    const char* name;
    int fd;
    std::uint64_t inode;
    std::uint64_t links;  // the last socket's number, then the look
  } const cases[] = {
      {"a new number", 40, 2040, 1 + 1},
      {"a live connection's number taken again unnoticed", 12, 2012, 1 + 0 + 41},
      {"a file's number taken by a socket", 1, 2001, 1 + 0 + 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectNewSocketFound(proc, finder, c.fd, c.inode, c.links);
  }
  // A noted close makes its number unknown again, also for the look: the
  // next socket there is read at once, though its guess was forgotten.
  finder.NoteClosed(1000, 42, 20, 1020);
  proc.Descriptor(42, 20, "/dev/null");
  for (int i = 0; i < SocketOwnerFinder::kClosedMisses; ++i) ASSERT_EQ(finder.FindPidOfSocket(2001, 1000), 42);
  proc.Descriptor(42, 20, "socket:[2020]");
  const std::uint64_t before = finder.links_read();
  EXPECT_EQ(finder.FindPidOfSocket(2020, 1000, &fd), 42);
  EXPECT_EQ(fd, 20);
  EXPECT_EQ(finder.links_read() - before, 2u);  // 1, then 20
  EXPECT_EQ(finder.full_scans(), 1u);
}

// Under close load several connections end at once and the program's new
// sockets take their numbers. A guess that finds another new socket is no
// guess any more, and that socket's lookup takes it where it was passed; a
// number that still holds the socket whose end was told stays a guess (the
// relay tells it when the server ends, mostly before the program closes).
TEST(SocketOwnerTest, AClosedNumberTakenByAnotherSocketIsPassedOn) {
  using Clock = SocketOwnerFinder::Clock;
  FakeProc proc;
  proc.Process(42, "/usr/bin/wrk", {"/dev/null", "socket:[101]", "socket:[102]", "socket:[103]"});
  SocketOwnerFinder finder(proc.root());
  int fd = -1;
  for (std::uint64_t inode : {101, 102, 103}) ASSERT_EQ(finder.FindPidOfSocket(inode, 1000, &fd), 42);
  for (int closed : {1, 2, 3}) finder.NoteClosed(1000, 42, closed, 100 + closed);
  const Clock::time_point accepted = Clock::now();
  proc.Descriptor(42, 1, "socket:[201]");
  proc.Descriptor(42, 2, "socket:[202]");  // 3 still holds 103
  struct Case {
    std::uint64_t inode;
    int fd;
    std::uint64_t links;
  } const cases[] = {
      {202, 2, 2},  // 1 (201: passed on), then 2
      {201, 1, 0},  // passed after its accept: held then
      {203, 3, 1},  // 3 is still a guess
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inode);
    if (c.inode == 203) proc.Descriptor(42, 3, "socket:[203]");
    const std::uint64_t before = finder.links_read();
    EXPECT_EQ(finder.FindPidOfSocket(c.inode, 1000, &fd, accepted), 42);
    EXPECT_EQ(fd, c.fd);
    EXPECT_EQ(finder.links_read() - before, c.links);
  }
  EXPECT_EQ(finder.full_scans(), 1u);
}

// The relay mostly notes a program's close before the program makes it
// (the server's end comes first), and looks for other sockets meet the old
// socket there meanwhile. That must not make the number known again: the
// program's next socket there, whose own guess was forgotten, is read by
// the look through unknown numbers, not by a look through all of them. A
// socket that the program keeps after its end counts as known again after
// a few looks.
TEST(SocketOwnerTest, ANumberLetGoStaysUnknownUntilItsNextSocketIsRead) {
  BusyProgram busy;
  FakeProc& proc = busy.proc;
  SocketOwnerFinder& finder = busy.finder;
  int fd = -1;
  finder.NoteClosed(1000, 42, 20, 1020);  // 20 still holds 1020
  finder.NoteClosed(1000, 42, 21, 1021);  // and 21 1021, for good
  // New sockets at new numbers, each found by the look through unknown
  // numbers, which meets 20 and 21 on the way; their guesses run out.
  int next = 40;
  for (int i = 0; i < SocketOwnerFinder::kClosedMisses; ++i, ++next) {
    proc.Descriptor(42, next, "socket:[" + std::to_string(2000 + next) + "]");
    ASSERT_EQ(finder.FindPidOfSocket(2000 + next, 1000, &fd), 42);
  }
  proc.Descriptor(42, 20, "socket:[2020]");
  std::uint64_t before = finder.links_read();
  EXPECT_EQ(finder.FindPidOfSocket(2020, 1000, &fd), 42);
  EXPECT_EQ(fd, 20);
  EXPECT_EQ(finder.links_read() - before, 1u + 2u);  // the last socket's number, then 20 and 21
  // 21 was met by every look since its note; after kLetGoLooks of them it
  // is known again and no longer read.
  for (int i = SocketOwnerFinder::kClosedMisses + 1; i < SocketOwnerFinder::kLetGoLooks; ++i, ++next) {
    proc.Descriptor(42, next, "socket:[" + std::to_string(2000 + next) + "]");
    ASSERT_EQ(finder.FindPidOfSocket(2000 + next, 1000, &fd), 42);
  }
  proc.Descriptor(42, next, "socket:[" + std::to_string(2000 + next) + "]");
  before = finder.links_read();
  EXPECT_EQ(finder.FindPidOfSocket(2000 + next, 1000, &fd), 42);
  EXPECT_EQ(fd, next);
  EXPECT_EQ(finder.links_read() - before, 1u + 1u);
  EXPECT_EQ(finder.full_scans(), 1u);
}

// Under close load the relay hears of the server's end before the program
// closes its socket, and of the program's own end after it. A number the
// program let go of is read before those whose old socket the program may
// hold still, so a new socket there costs one readlink, not one more for
// each connection whose server alone has ended.
TEST(SocketOwnerTest, NumbersTheProgramLetGoOfAreTriedFirst) {
  BusyProgram busy;
  FakeProc& proc = busy.proc;
  SocketOwnerFinder& finder = busy.finder;
  // The servers of the connections at 5, 7 and 9 ended; the program holds
  // their sockets still.
  for (int fd : {5, 7, 9}) finder.NoteClosed(1000, 42, fd, 1000 + fd, false);
  struct Case {
    const char* name;
    int programEnded;  // the number whose program's end is told now; -1: none
    int fd;
    std::uint64_t links;
  } const cases[] = {
      {"a number let go of, above those still held", 20, 20, 1},
      {"a number whose program's end came after its server's", 7, 7, 1},
      {"a number whose server's end alone was told", -1, 9, 1 + 1},  // 5 (held still), then 9
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.programEnded >= 0) finder.NoteClosed(1000, 42, c.programEnded, 1000 + c.programEnded, true);
    ExpectNewSocketFound(proc, finder, c.fd, 2000 + c.fd, c.links);
  }
  EXPECT_EQ(finder.full_scans(), 1u);
}

// A relay loop completes a known program's new socket from the guesses
// alone. Where a guess names the socket (a closed connection's number, a
// socket a look passed after the accept, unchecked) the owner comes with
// its facts; where only a look through the descriptors would find it (a new
// number, no program remembered for the uid, a guess that holds another
// file, a program that has ended) the answer is "look further", the owner
// is left as it was, and no listing is read. A number that a look after the
// accept found free or holding another file is not read for that
// connection again: its socket was made before.
TEST(SocketOwnerTest, AGuessAloneCompletesOnlyWhereItNamesTheSocket) {
  using Clock = SocketOwnerFinder::Clock;
  BusyProgram busy;  // last found at 4
  FakeProc& proc = busy.proc;
  SocketOwnerFinder& finder = busy.finder;
  Clock::time_point accepted;  // each case's connection's
  struct Case {
    const char* name;
    std::function<void()> before;
    std::uint32_t uid;
    std::uint64_t inode;
    int fd;  // -1: not answered by a guess
    std::uint64_t links;
    bool acceptedBefore = false;  // accepted before the case before it looked
  } const cases[] = {
      {"a new socket at a closed connection's number",
       [&] {
         finder.NoteClosed(1000, 42, 20, 1020);
         proc.Descriptor(42, 20, "socket:[2020]");
       },
       1000, 2020, 20, 1},
      {"a new number no guess names", [&] { proc.Descriptor(42, 40, "socket:[2040]"); }, 1000, 2040, -1, 1},
      {"a socket passed after its accept, by the look that found the one before",
       [&] {
         // That look follows the vain guesses and does not read them
         // again: only the unknown numbers 40 and 41.
         proc.Descriptor(42, 41, "socket:[2041]");
         SocketOwner owner;
         owner.uid = 1000;
         owner.inode = 2040;
         const std::uint64_t before = finder.links_read();
         finder.Complete(owner, accepted, true);
         EXPECT_EQ(owner.fd, 40);
         EXPECT_EQ(finder.links_read() - before, 2u);
       },
       1000, 2041, 41, 0},
      {"a uid with no program remembered", [] {}, 2000, 2041, -1, 0},
      {"a closed number that a file took",
       [&] {
         finder.NoteClosed(1000, 42, 21, 1021);
         proc.Descriptor(42, 21, "/tmp/file");
         proc.Descriptor(42, 42, "socket:[2042]");
       },
       1000, 2042, -1, 2},  // 21, then where the last socket was
      {"a socket made before that look found those numbers taken",
       [&] { proc.Descriptor(42, 43, "socket:[2043]"); }, 1000, 2043, -1, 0, true},
      {"a program that has ended", [&] { proc.End(42); }, 1000, 2042, -1, 2},  // the same two, in vain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.acceptedBefore) accepted = Clock::now();
    c.before();
    SocketOwner owner;
    owner.uid = c.uid;
    owner.inode = c.inode;
    const SocketOwner asked = owner;
    const std::uint64_t links = finder.links_read();
    const std::uint64_t scans = finder.full_scans();
    EXPECT_EQ(finder.CompleteByGuess(owner, accepted), c.fd >= 0);
    EXPECT_EQ(finder.links_read() - links, c.links);
    EXPECT_EQ(finder.full_scans(), scans);
    if (c.fd < 0) {
      EXPECT_EQ(owner.pid, asked.pid);
      EXPECT_EQ(owner.fd, asked.fd);
      EXPECT_FALSE(owner.processRead);
      continue;
    }
    EXPECT_EQ(owner.pid, 42);
    EXPECT_EQ(owner.fd, c.fd);
    EXPECT_TRUE(owner.processRead);
    EXPECT_EQ(owner.executable, "/usr/bin/wrk");
    EXPECT_EQ(owner.processUid, 1000u);
  }
}

// The thread keeps its netlink socket between questions: an answer of "no
// such socket" must not spoil the questions after it, nor the other
// questions of its batch.
TEST(SocketOwnerTest, SockDiagFindsLiveSocketsUidsQuestionAfterQuestionAndInBatches) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = Endpoint::Loopback4(0).ToSockaddr(&ss);
  ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(listen(listener.Get(), 4), 0);
  const Endpoint server = *LocalEndpointOf(listener.Get());
  const auto connect_one = [&] {
    UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t n = server.ToSockaddr(&ss);
    EXPECT_EQ(connect(client.Get(), reinterpret_cast<sockaddr*>(&ss), n), 0);
    return client;
  };
  UniqueFd first = connect_one();
  UniqueFd second = connect_one();
  const Endpoint mine[] = {*LocalEndpointOf(first.Get()), *LocalEndpointOf(second.Get())};
  const Endpoint nobody = *Endpoint::Parse("127.0.0.1:1");

  SocketOwnerFinder finder;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  const std::string exe(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  for (int round = 0; round < 3; ++round) {
    for (const Endpoint& local : mine) {
      SCOPED_TRACE(local.ToString());
      EXPECT_TRUE(LookupSocketBySockDiag(local, server).has_value());
      const auto owner = finder.Find(local, server);
      ASSERT_TRUE(owner.has_value());
      EXPECT_EQ(owner->uid, geteuid());
      EXPECT_EQ(owner->pid, getpid());
      EXPECT_EQ(owner->executable, exe);
      EXPECT_TRUE(owner->processRead);
      EXPECT_EQ(owner->processUid, geteuid());
    }
    EXPECT_FALSE(LookupSocketBySockDiag(nobody, server).has_value());
  }

  // Many questions in one exchange (more than fit in one message), each
  // answered at its own index, a "no" among them included.
  const auto single = [&](const Endpoint& local) { return LookupSocketBySockDiag(local, server)->inode; };
  const std::uint64_t inodes[] = {single(mine[0]), single(mine[1])};
  std::vector<SockDiagQuestion> questions;
  std::vector<std::optional<std::uint64_t>> expected;
  for (int i = 0; i < 45; ++i) {
    switch (i % 4) {
      case 0: questions.push_back({mine[0], server}), expected.push_back(inodes[0]); break;
      case 1: questions.push_back({nobody, server}), expected.push_back(std::nullopt); break;
      case 2: questions.push_back({mine[1], server}), expected.push_back(inodes[1]); break;
      default: questions.push_back({mine[0], Endpoint::Loopback6(server.port)}), expected.push_back(std::nullopt);
    }
  }
  std::vector<std::optional<SocketOwner>> answers(questions.size());
  answers[1].emplace();  // a stale answer is cleared
  for (int round = 0; round < 2; ++round) {
    LookupSocketsBySockDiag(questions, answers);
    for (std::size_t i = 0; i < questions.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(answers[i].has_value(), expected[i].has_value());
      if (!expected[i]) continue;
      EXPECT_EQ(answers[i]->inode, *expected[i]);
      EXPECT_EQ(answers[i]->uid, geteuid());
      EXPECT_EQ(answers[i]->local, questions[i].local);
    }
  }
  EXPECT_TRUE(LookupSocketBySockDiag(mine[1], server).has_value());
  first.Reset();
  second.Reset();
  listener.Reset();
}

}  // namespace
}  // namespace platform::netfilter
