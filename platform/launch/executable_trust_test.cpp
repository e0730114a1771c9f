#include "platform/launch/executable_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/testkit/test_root.h"

namespace fs = std::filesystem;

namespace platform::launch {
namespace {

PathFacts File(std::uint32_t owner, std::uint32_t perms) { return {owner, S_IFREG | perms, false, true}; }
PathFacts Folder(std::uint32_t owner, std::uint32_t perms) { return {owner, S_IFDIR | perms, true, false}; }

TEST(ExecutableTrust, OnlyRootCanChangeTheFileOrAnyFolderAboveIt) {
  const PathFacts goodFile = File(0, 0755);
  const PathFacts goodFolder = Folder(0, 0755);
  const struct {
    const char* what;
    PathFacts file;
    std::vector<PathFacts> folders;
    TrustVerdict verdict;
  } cases[] = {
      {"root's program in root's folders", goodFile, {goodFolder, goodFolder}, TrustVerdict::Trusted},
      {"read-only for everyone but executable", File(0, 0555), {goodFolder}, TrustVerdict::Trusted},
      {"the user's own program", File(1000, 0755), {goodFolder}, TrustVerdict::NotRootOwned},
      {"group-writable program", File(0, 0775), {goodFolder}, TrustVerdict::WritableByOthers},
      {"world-writable program", File(0, 0757), {goodFolder}, TrustVerdict::WritableByOthers},
      {"not executable", File(0, 0644), {goodFolder}, TrustVerdict::NotExecutable},
      {"a folder, not a file", Folder(0, 0755), {goodFolder}, TrustVerdict::NotRegularFile},
      {"in the user's folder", goodFile, {Folder(1000, 0755), goodFolder}, TrustVerdict::NotRootOwned},
      {"a user's folder higher up", goodFile, {goodFolder, Folder(1000, 0700), goodFolder},
       TrustVerdict::NotRootOwned},
      {"in a group-writable folder", goodFile, {Folder(0, 0775), goodFolder}, TrustVerdict::WritableByOthers},
      {"under root's sticky world-writable folder", goodFile, {goodFolder, Folder(0, 01777), goodFolder},
       TrustVerdict::Trusted},
      {"directly in root's sticky folder", goodFile, {Folder(0, 01777), goodFolder}, TrustVerdict::Trusted},
      {"under a world-writable folder without the sticky bit", goodFile, {goodFolder, Folder(0, 0777)},
       TrustVerdict::WritableByOthers},
      {"under a user's sticky folder", goodFile, {goodFolder, Folder(1000, 01777)}, TrustVerdict::NotRootOwned},
      {"no folder at all", goodFile, {}, TrustVerdict::Missing},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeResolvedPath(c.file, c.folders), c.verdict) << c.what;
}

TEST(ExecutableTrust, ChecksTheResolvedPathOnDisk) {
  const fs::path system = "/usr/bin/true";
  struct stat st{};
  if (::stat(system.c_str(), &st) != 0 || st.st_uid != 0) GTEST_SKIP() << "no root-owned /usr/bin/true here";

  fs::path resolved;
  EXPECT_EQ(CheckTrustedExecutable(system, &resolved), TrustVerdict::Trusted);
  EXPECT_EQ(resolved, fs::canonical(system));

  // A link in a folder anyone may write to is followed: what runs is the
  // resolved target, which no one can swap after the check.
  const fs::path scratch = testkit::MakeTempDir("trust");
  fs::create_symlink(system, scratch / "link");
  resolved.clear();
  EXPECT_EQ(CheckTrustedExecutable(scratch / "link", &resolved), TrustVerdict::Trusted);
  EXPECT_EQ(resolved, fs::canonical(system));

  // A copy in a folder that others may write to is not.
  fs::permissions(scratch, fs::perms(0777));
  fs::copy_file(system, scratch / "copy");
  fs::permissions(scratch / "copy", fs::perms(0755));
  resolved = "unchanged";
  EXPECT_NE(CheckTrustedExecutable(scratch / "copy", &resolved), TrustVerdict::Trusted);
  EXPECT_EQ(resolved, "unchanged");

  EXPECT_EQ(CheckTrustedExecutable("usr/bin/true", nullptr), TrustVerdict::NotAbsolute);
  EXPECT_EQ(CheckTrustedExecutable(scratch / "missing", nullptr), TrustVerdict::Missing);
  EXPECT_EQ(CheckTrustedExecutable("/usr/bin", nullptr), TrustVerdict::NotRegularFile);
}

}  // namespace
}  // namespace platform::launch
