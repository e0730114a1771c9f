#include "platform/nrvkvga/engine/enforcer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/folders/known_folders.h"
#include "platform/nrvkvga/kvg_control.h"
#include "tests/testkit/wait_until.h"

namespace platform::kvg {
namespace {

namespace fs = std::filesystem;
using namespace NrvKvg;

constexpr std::uint32_t kOwner = 4242;
constexpr std::uint32_t kOther = 4243;

struct Layout {
  fs::path data = folders::CommonAppData() / "Brackwater";
  fs::path programs = folders::UnderRoot("/opt/kinshield");
  fs::path registry = folders::RegistryFolder() / "HKLM";
  fs::path valueFile = registry / "kSOFTWARE" / "kBRACKWATER" / "vDIR";

  PathMap Map() const {
    return PathMap({{data, L"C:\\ProgramData\\Brackwater"}, {programs, L"C:\\Program Files\\Brackwater"}}, registry);
  }
  // Each test starts from the same few files; what an earlier test of the
  // program left goes.
  void Make() const {
    for (const fs::path& path : {data, programs, registry, folders::UnderRoot("/elsewhere"),
                                 folders::UnderRoot("/secret"), folders::UnderRoot("/theirs"),
                                 folders::UnderRoot("/outside"), folders::UnderRoot("/planted")}) {
      fs::remove_all(path);
    }
    fs::create_directories(data);
    fs::create_directories(valueFile.parent_path());
    std::ofstream(data / "user.prefs") << "prefs";
    std::ofstream(valueFile) << "value";
  }
};

MatchObject Object(DWORD type, std::vector<Pattern> patterns, DWORD operations) {
  MatchObject object;
  object.type = type;
  object.patterns = std::move(patterns);
  object.operations = operations;
  return object;
}

Rule DenyRule(DWORD type, std::vector<Pattern> targets, DWORD operations) {
  Rule rule;
  rule.targets.push_back(Object(type, std::move(targets), operations));
  rule.actors.push_back(Object(kObjectProcess, {{L"**", false}, {L"**\\BRACKWATER\\**", true}}, 0));
  return rule;
}

std::shared_ptr<const std::vector<Policy>> Policies(std::vector<Rule> rules) {
  Policy policy;
  policy.rules = std::move(rules);
  return std::make_shared<const std::vector<Policy>>(std::vector<Policy>{policy});
}

std::shared_ptr<const std::vector<Policy>> None() { return std::make_shared<const std::vector<Policy>>(); }

struct Owner {
  std::uint32_t uid;
  std::uint32_t mode;
  friend bool operator==(const Owner&, const Owner&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Owner& owner) {
    return out << "uid " << owner.uid << " mode " << std::oct << owner.mode << std::dec;
  }
};

Owner OwnerOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {st.st_uid, st.st_mode & 07777u};
}

// Makes `path` (a file with `text`, or a folder when `text` is null) and
// gives it to `uid` with `mode`.
void Make(const fs::path& path, std::uint32_t uid, std::uint32_t mode, const char* text = "x") {
  if (text != nullptr) {
    std::ofstream(path) << text;
  } else {
    fs::create_directories(path);
  }
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

Rule GuardData() { return DenyRule(kObjectFile, {{L"**\\BRACKWATER", false}, {L"**\\BRACKWATER\\**", false}}, 10); }

bool Mentions(const std::vector<std::string>& lines, const fs::path& path) {
  for (const std::string& line : lines) {
    if (line.find(path.string()) != std::string::npos) return true;
  }
  return false;
}

bool Immutable(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  const bool ok = fd && ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) == 0;
  return ok && (flags & FS_IMMUTABLE_FL) != 0;
}

class EnforcerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners and flags needs root";
    layout.Make();
  }
  Layout layout;
};

TEST_F(EnforcerTest, GuardedEntriesBecomeRootsAndComeBackWhenNothingGuardsThem) {
  const fs::path file = layout.data / "user.prefs";
  ASSERT_EQ(::chown(layout.data.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chmod(layout.data.c_str(), 0777), 0);
  ASSERT_EQ(::chown(file.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  {
    Enforcer enforcer(layout.Map(), {}, Liveness::System());
    enforcer.Update(Policies({DenyRule(kObjectFile, {{L"**\\BRACKWATER", false}, {L"**\\BRACKWATER\\**", false}}, 10)}));
    EXPECT_EQ(OwnerOf(layout.data), (Owner{0, 0755}));
    EXPECT_EQ(OwnerOf(file), (Owner{0, 0644}));
    enforcer.Update(None());
    EXPECT_EQ(OwnerOf(layout.data), (Owner{kOwner, 0777}));
    EXPECT_EQ(OwnerOf(file), (Owner{kOwner, 0666}));

    // Something changed since the lock is left as it is.
    enforcer.Update(Policies({DenyRule(kObjectFile, {{L"**\\BRACKWATER\\**", false}}, 10)}));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  }
  EXPECT_EQ(OwnerOf(file), (Owner{0, 0600}));
}

TEST_F(EnforcerTest, SetIdBitsOfFilesGoWhenTakenAndNeverComeBack) {
  struct Case {
    const char* name;
    bool folder;
    std::uint32_t mode;
    std::uint32_t locked;
    std::uint32_t givenBack;
  };
  // A folder's setgid bit only picks the group of new entries, and stays.
  const Case cases[] = {
      {"setuid", false, 04755, 0755, 0755},
      {"setgid", false, 02775, 0755, 0775},
      {"both", false, 06777, 0755, 0777},
      {"folder", true, 02777, 02755, 02777},
  };
  ASSERT_EQ(::chmod(layout.data.c_str(), 0755), 0);
  for (const Case& c : cases) Make(layout.data / c.name, kOwner, c.mode, c.folder ? nullptr : "program");
  {
    Enforcer enforcer(layout.Map(), {}, Liveness::System());
    enforcer.Update(Policies({GuardData()}));
    for (const Case& c : cases) EXPECT_EQ(OwnerOf(layout.data / c.name), (Owner{0, c.locked})) << c.name;
  }
  for (const Case& c : cases) EXPECT_EQ(OwnerOf(layout.data / c.name), (Owner{kOwner, c.givenBack})) << c.name;
}

TEST_F(EnforcerTest, FilesWithMoreThanOneNameAndSpecialFilesAreLeftAloneAndLogged) {
  ASSERT_EQ(::chmod(layout.data.c_str(), 0755), 0);
  const fs::path linked = layout.data / "linked";
  Make(linked, kOwner, 04755, "program");
  const fs::path elsewhere = folders::UnderRoot("/elsewhere");
  ASSERT_EQ(::link(linked.c_str(), elsewhere.c_str()), 0);
  const fs::path fifo = layout.data / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chown(fifo.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  const fs::path link = layout.data / "link";
  fs::create_symlink(elsewhere, link);
  ASSERT_EQ(::lchown(link.c_str(), kOwner, kOwner), 0);

  std::vector<std::string> lines;
  EnforcementOptions options;
  options.log = [&](const std::string& line) { lines.push_back(line); };
  Enforcer enforcer(layout.Map(), options, Liveness::System());
  enforcer.Update(Policies({GuardData()}));
  EXPECT_EQ(OwnerOf(elsewhere), (Owner{kOwner, 04755}));
  EXPECT_EQ(OwnerOf(fifo), (Owner{kOwner, 0666}));
  EXPECT_EQ(OwnerOf(link).uid, kOwner);
  for (const fs::path& path : {linked, fifo, link}) EXPECT_TRUE(Mentions(lines, path)) << path;
  // Once each, not at every change of the policies.
  const std::size_t logged = lines.size();
  enforcer.Update(Policies({GuardData()}));
  EXPECT_EQ(lines.size(), logged);
}

// A member who can rename in a folder swaps a name for a link, or for a
// file of her choosing, just before the engine changes the entry: nothing
// outside the tree changes, and nothing but the file that was taken is
// given back.
TEST_F(EnforcerTest, ANameSwappedBetweenTheStepsChangesNothingItShouldNot) {
  const fs::path secret = folders::UnderRoot("/secret");
  Make(secret, 0, 0600, "root's own");
  const fs::path theirs = folders::UnderRoot("/theirs");
  Make(theirs, kOther, 0666, "another member's");
  const fs::path outside = folders::UnderRoot("/outside");
  Make(outside, 0, 0700, nullptr);
  const fs::path sub = layout.data / "sub";
  Make(sub, kOwner, 0777, nullptr);
  const fs::path name = sub / "name";
  Make(name, kOwner, 0666, "prefs");
  const fs::path taken = layout.data / "taken";
  Make(taken, kOwner, 0666, "more prefs");
  const fs::path planted = folders::UnderRoot("/planted");
  Make(planted, 0, 0600, "planted");
  const fs::path kept = layout.data / "kept";
  Make(kept, kOwner, 0777, nullptr);
  Make(kept / "inner", kOwner, 0666);

  auto swapFor = [](const fs::path& entry, const fs::path& target, bool link) {
    fs::rename(entry, entry.string() + ".away");
    if (link) {
      fs::create_symlink(target, entry);
    } else {
      fs::rename(target, entry);
    }
  };
  EnforcementOptions options;
  options.beforeChange = [&](const fs::path& path, bool givingBack) {
    if (!givingBack && path == taken) swapFor(taken, theirs, true);
    if (givingBack && path == name) swapFor(name, secret, true);
    if (givingBack && path == sub) swapFor(sub, outside, true);
    if (givingBack && path == layout.data / "user.prefs") swapFor(path, planted, false);
  };
  {
    Enforcer enforcer(layout.Map(), options, Liveness::System());
    enforcer.Update(Policies({GuardData()}));
    EXPECT_EQ(OwnerOf(theirs), (Owner{kOther, 0666}));
    EXPECT_EQ(OwnerOf(name), (Owner{0, 0644}));
    EXPECT_EQ(OwnerOf(sub), (Owner{0, 0755}));
    ASSERT_EQ(::chown((layout.data / "user.prefs").c_str(), kOwner, kOwner), 0);
    enforcer.Update(Policies({GuardData()}));
  }
  EXPECT_EQ(OwnerOf(secret), (Owner{0, 0600}));
  EXPECT_EQ(OwnerOf(outside), (Owner{0, 0700}));
  EXPECT_EQ(OwnerOf(theirs), (Owner{kOther, 0666}));
  EXPECT_EQ(OwnerOf(layout.data / "user.prefs"), (Owner{0, 0600})) << "the planted file was given away";
  // The folder that was taken, moved away meanwhile, is not found by its
  // names any more and stays root's.
  EXPECT_EQ(OwnerOf(sub.string() + ".away"), (Owner{0, 0755}));
  // What was taken and not swapped is given back, however deep.
  EXPECT_EQ(OwnerOf(kept), (Owner{kOwner, 0777}));
  EXPECT_EQ(OwnerOf(kept / "inner"), (Owner{kOwner, 0666}));
}

TEST_F(EnforcerTest, MembersOwnFoldersAndTheirSharedPlacesAreLeftToThem) {
  ASSERT_EQ(::chmod(layout.data.c_str(), 03775), 0);
  const fs::path members = layout.data / folders::kMembersFolderName;
  Make(members, 0, 0755, nullptr);
  ASSERT_EQ(::chown(members.c_str(), 0, 0), 0);
  const fs::path own = members / std::to_string(kOwner);
  Make(own, kOwner, 0700, nullptr);
  Make(own / "user.prefs", kOwner, 0600);
  Make(own / "lists", kOwner, 0755, nullptr);
  Make(own / "lists" / "keywords.dat", kOwner, 0644);
  // Named for one member, owned by another: not the member's own.
  const fs::path misnamed = members / std::to_string(kOther);
  Make(misnamed, kOwner, 0777, nullptr);
  const fs::path logs = layout.data / "app-support";
  Make(logs, 0, 02770, nullptr);
  Make(logs / "bkw-01-01-2025.log", kOwner, 0660);
  Make(layout.data / "programs.dat", kOwner, 0664);
  const fs::path stray = layout.data / "stray";
  Make(stray, kOwner, 0666);

  struct Expected {
    fs::path path;
    Owner during;
  };
  const Expected expected[] = {
      {layout.data, {0, 03775}},
      {members, {0, 0755}},
      {own, {kOwner, 0700}},
      {own / "user.prefs", {kOwner, 0600}},
      {own / "lists" / "keywords.dat", {kOwner, 0644}},
      {misnamed, {0, 0755}},
      {logs, {0, 02770}},
      {logs / "bkw-01-01-2025.log", {kOwner, 0660}},
      {layout.data / "programs.dat", {kOwner, 0664}},
      {stray, {0, 0644}},
  };
  Enforcer enforcer(layout.Map(), {}, Liveness::System());
  enforcer.Update(Policies({GuardData()}));
  for (const Expected& e : expected) EXPECT_EQ(OwnerOf(e.path), e.during) << e.path;
}

TEST_F(EnforcerTest, AProgramFolderThatIsNotRootsIsLeftAlone) {
  Make(layout.programs, kOwner, 0777, nullptr);
  Make(layout.programs / "ksd", kOwner, 0777, "program");
  std::vector<std::string> lines;
  EnforcementOptions options;
  options.log = [&](const std::string& line) { lines.push_back(line); };
  Enforcer enforcer(layout.Map(), options, Liveness::System());
  enforcer.Update(Policies({DenyRule(kObjectFile, {{L"**\\BRACKWATER\\**", false}}, 10)}));
  EXPECT_EQ(OwnerOf(layout.programs), (Owner{kOwner, 0777}));
  EXPECT_EQ(OwnerOf(layout.programs / "ksd"), (Owner{kOwner, 0777}));
  EXPECT_TRUE(Mentions(lines, layout.programs));
}

// A program in a folder named like the suite's passes the rules by its name;
// one a user could have written never does.
TEST_F(EnforcerTest, OnlyRootsProgramsPassAsTheSuitesOwn) {
  const fs::path folder = folders::UnderRoot("/home/member/Brackwater");
  fs::create_directories(folder);
  const fs::path program = folder / "ksd";
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  Enforcer enforcer(layout.Map(), {}, Liveness::System());
  enforcer.Update(Policies({DenyRule(kObjectFile, {{L"**\\BRACKWATER\\**", false}}, 10)}));
  struct Case {
    const char* what;
    std::uint32_t uid;
    std::uint32_t mode;
    bool denied;
  };
  const Case cases[] = {
      {"root's", 0, 0755, false},
      {"a member's", kOwner, 0755, true},
      {"root's, but writable by others", 0, 0777, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(program.c_str(), c.uid, c.uid), 0);
    ASSERT_EQ(::chmod(program.c_str(), c.mode), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(program.c_str(), "ksd", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the child runs the program, it runs this test's.
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code error;
    testkit::WaitUntil([&] { return fs::read_symlink(exe, error) == program; });
    ASSERT_EQ(fs::read_symlink(exe, error), program);
    EXPECT_EQ(enforcer.DeniesOpen(static_cast<DWORD>(pid), layout.data / "user.prefs"), c.denied) << c.what;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// A member's folder made after protection started (she first logs on
// later) is guarded like the others as soon as it appears.
TEST_F(EnforcerTest, AFolderMadeWhileProtectionRunsIsGuardedOnceItAppears) {
  fs::create_directories(layout.data / "members");
  EnforcementOptions options;
  options.fanotify = true;
  Enforcer enforcer(layout.Map(), options, Liveness::System());
  enforcer.Update(Policies({GuardData()}));
  if (!enforcer.WatchingOpens()) GTEST_SKIP() << "no fanotify here";
  // Root's shell is none of the suite's programs: its change is refused.
  auto appendExits = [](const fs::path& file) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", "echo more >> \"$0\"", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_NE(appendExits(layout.data / "user.prefs"), 0) << "a folder marked at the start";
  const fs::path later = layout.data / "members" / "4242";
  fs::create_directory(later);
  std::ofstream(later / "user.prefs") << "prefs";
  // The mark comes from the engine's own thread: wait for it, bounded.
  testkit::WaitUntil([&] { return appendExits(later / "user.prefs") != 0; });
  EXPECT_NE(appendExits(later / "user.prefs"), 0) << "a folder made later";
}

// A process of this test's own program (root's, not one of the suite's)
// forked to open `file` with `flags` once told to go: 0 when the open
// worked, else its errno. Forked before the test runs short of anything,
// it needs nothing but the open.
class Opener {
 public:
  Opener(const fs::path& file, int flags) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    const UniqueFd waitEnd(go[0]);
    m_go.Reset(go[1]);
    m_pid = ::fork();
    if (m_pid == 0) {
      char byte = 0;
      if (::read(waitEnd.Get(), &byte, 1) != 1) ::_exit(255);
      const int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0644);
      ::_exit(fd >= 0 ? 0 : errno);
    }
  }
  ~Opener() {
    if (m_pid > 0 && !m_done) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  // Tells it to open and waits (bounded) for the outcome; -1 when the open
  // was never answered.
  int Open() {
    if (m_pid <= 0) return -2;
    const char byte = 1;
    if (::write(m_go.Get(), &byte, 1) != 1) return -2;
    int status = 0;
    const bool ended = testkit::WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                          std::chrono::seconds(30));
    if (!ended) return -1;
    m_done = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

 private:
  pid_t m_pid = -1;
  UniqueFd m_go;
  bool m_done = false;
};

int OpenOnce(const fs::path& file, int flags) { return Opener(file, flags).Open(); }

// Lines the engine logged, for the tests to wait on.
struct LogLines {
  std::mutex lock;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(lock);
      lines.push_back(line);
    };
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock);
    for (const std::string& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// An open is judged as what its thread asks for: a rule against changes
// lets a read through and refuses a write, an open that truncates or reads
// and writes; a rule against reads refuses the read too.
TEST_F(EnforcerTest, OpensAreJudgedAsTheReadsOrWritesTheyAskFor) {
  EnforcementOptions options;
  options.fanotify = true;
  Enforcer enforcer(layout.Map(), options, Liveness::System());
  enforcer.Update(Policies({GuardData()}));
  if (!enforcer.WatchingOpens()) GTEST_SKIP() << "no fanotify here";
  const fs::path file = layout.data / "user.prefs";
  struct Case {
    const char* what;
    int flags;
    int changesOnly;  // the outcome under a rule against changes
    int reads;        // under a rule against reads and changes
  };
  const Case cases[] = {
      {"read", O_RDONLY, 0, EPERM},
      {"append", O_WRONLY | O_APPEND, EPERM, EPERM},
      {"read and write", O_RDWR, EPERM, EPERM},
      {"read, truncating", O_RDONLY | O_TRUNC, EPERM, EPERM},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenOnce(file, c.flags), c.changesOnly) << c.what;
  enforcer.Update(Policies({DenyRule(kObjectFile, {{L"**\\BRACKWATER\\**", false}}, kOpRead | kOpWrite | kOpDelete)}));
  for (const Case& c : cases) EXPECT_EQ(OpenOnce(file, c.flags), c.reads) << c.what << ", reads guarded";
}

// A request the kernel cannot hand over (this process has no descriptor to
// spare for it) costs that one open, which the kernel refuses; it is
// reported, and the opens after it are answered as before.
TEST_F(EnforcerTest, ARequestThatCannotBeReadIsReportedAndTheNextAreAnswered) {
  LogLines log;
  EnforcementOptions options;
  options.fanotify = true;
  options.log = log.Sink();
  Enforcer enforcer(layout.Map(), options, Liveness::System());
  enforcer.Update(Policies({GuardData()}));
  if (!enforcer.WatchingOpens()) GTEST_SKIP() << "no fanotify here";
  const fs::path file = layout.data / "user.prefs";
  Opener starved(file, O_RDONLY);
  {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<UniqueFd> fillers;
    for (UniqueFd filler; (filler = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));) fillers.push_back(std::move(filler));
    const int outcome = starved.Open();
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(outcome, EPERM) << "the kernel refuses what it could not ask about";
  }
  EXPECT_TRUE(testkit::WaitUntil([&] { return log.Has("an open was refused: its request could not be read"); },
                                 std::chrono::seconds(30)));
  EXPECT_EQ(OpenOnce(file, O_RDONLY), 0);
  EXPECT_EQ(OpenOnce(file, O_WRONLY | O_APPEND), EPERM);
  EXPECT_TRUE(enforcer.WatchingOpens());
}

// The descriptor of this process's fanotify group, found by what it is.
int FanotifyDescriptor() {
  for (int fd = 0; fd < 4096; ++fd) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), target, sizeof(target) - 1) > 0 && std::string(target) == "anon_inode:[fanotify]") {
      return fd;
    }
  }
  return -1;
}

// A group that stops working (here its descriptor comes to name another
// file) is reported and opened again with the same marks: protection never
// goes off unnoticed.
TEST_F(EnforcerTest, AGroupThatStopsWorkingIsReportedAndOpenedAgain) {
  LogLines log;
  EnforcementOptions options;
  options.fanotify = true;
  options.log = log.Sink();
  Enforcer enforcer(layout.Map(), options, Liveness::System());
  enforcer.Update(Policies({GuardData()}));
  if (!enforcer.WatchingOpens()) GTEST_SKIP() << "no fanotify here";
  const fs::path file = layout.data / "user.prefs";
  ASSERT_EQ(OpenOnce(file, O_WRONLY | O_APPEND), EPERM);
  const int group = FanotifyDescriptor();
  ASSERT_GE(group, 0);
  const UniqueFd elsewhere(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::dup3(elsewhere.Get(), group, O_CLOEXEC), group);
  // The next request wakes the engine, which finds its group gone (the
  // read lets it through either way).
  EXPECT_EQ(OpenOnce(file, O_RDONLY), 0);
  EXPECT_TRUE(testkit::WaitUntil([&] { return log.Has("answering opens again"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(log.Has("watching them afresh"));
  EXPECT_EQ(OpenOnce(file, O_WRONLY | O_APPEND), EPERM);
  EXPECT_EQ(OpenOnce(file, O_RDONLY), 0);
}

TEST_F(EnforcerTest, ImmutableFlagsAreLiftedForAnOpenExceptionOnTheKey) {
  EnforcementOptions options;
  options.immutable = true;
  Enforcer enforcer(layout.Map(), options, Liveness::System());
  Rule guard = DenyRule(kObjectRegistryValue, {{L"HKLM\\SOFTWARE\\BRACKWATER\\*", false}}, 11);
  Rule exception;
  exception.action = kActionAllow;
  exception.targets.push_back(Object(kObjectRegistryKey, {{L"HKLM\\SOFTWARE\\BRACKWATER", false}}, 11));
  enforcer.Update(Policies({guard}));
  if (!Immutable(layout.valueFile)) GTEST_SKIP() << "the file system keeps no immutable flag";
  // A rule that lets everyone read the value opens nothing to a change.
  Rule reads;
  reads.action = kActionAllow;
  reads.targets.push_back(Object(kObjectRegistryValue, {{L"HKLM\\SOFTWARE\\BRACKWATER\\*", false}}, kOpRead));
  enforcer.Update(Policies({guard, reads}));
  EXPECT_TRUE(Immutable(layout.valueFile));
  std::ofstream append(layout.valueFile, std::ios::app);
  EXPECT_FALSE(append.is_open());
  enforcer.Update(Policies({guard, exception}));
  EXPECT_FALSE(Immutable(layout.valueFile));
  enforcer.Update(Policies({guard}));
  EXPECT_TRUE(Immutable(layout.valueFile));
  enforcer.Update(None());
  EXPECT_FALSE(Immutable(layout.valueFile));
}

TEST_F(EnforcerTest, OwnProgramIsUndumpableWhileARuleProtectsIt) {
  EnforcementOptions options;
  options.ownProgram = layout.programs / "nrvbkwcore";
  Enforcer enforcer(layout.Map(), options, Liveness::System());
  Rule processes = DenyRule(kObjectProcess, {{L"**\\NRVBKWCORE.EXE", false}}, 10);
  enforcer.Update(Policies({processes}));
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  enforcer.Update(None());
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
}

TEST_F(EnforcerTest, OpensOfThisProcessAlwaysPass) {
  Enforcer enforcer(layout.Map(), {}, Liveness::System());
  enforcer.Update(Policies({DenyRule(kObjectFile, {{L"**\\BRACKWATER\\**", false}}, 10)}));
  EXPECT_FALSE(enforcer.DeniesOpen(static_cast<DWORD>(::getpid()), layout.data / "user.prefs"));
  // Process 1 runs a program of the system's, which the rule does not let through.
  EXPECT_TRUE(enforcer.DeniesOpen(1, layout.data / "user.prefs"));
  EXPECT_FALSE(enforcer.DeniesOpen(1, folders::UnderRoot("/tmp/elsewhere")));
}

}  // namespace
}  // namespace platform::kvg
