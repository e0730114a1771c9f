#include "platform/nrvkvga/engine/enforcer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/folders/known_folders.h"
#include "platform/nrvkvga/kvg_control.h"

namespace platform::kvg {
namespace {

namespace fs = std::filesystem;
using namespace NrvKvg;

constexpr std::uint32_t kOwner = 4242;

struct Layout {
  fs::path data = folders::CommonAppData() / "Brackwater";
  fs::path programs = folders::UnderRoot("/opt/kinshield");
  fs::path registry = folders::RegistryFolder() / "HKLM";
  fs::path valueFile = registry / "kSOFTWARE" / "kBRACKWATER" / "vDIR";

  PathMap Map() const {
    return PathMap({{data, L"C:\\ProgramData\\Brackwater"}, {programs, L"C:\\Program Files\\Brackwater"}}, registry);
  }
  void Make() const {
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
};

Owner OwnerOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {st.st_uid, st.st_mode & 07777u};
}

bool Immutable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  const bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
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
