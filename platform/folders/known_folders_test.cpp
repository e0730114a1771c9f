#include "platform/folders/known_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/testkit/test_root.h"

namespace fs = std::filesystem;
using namespace platform::folders;

TEST(KnownFolders, EveryPathLiesUnderTheTestRoot) {
  const fs::path root = testkit::TestRoot();
  ASSERT_EQ(Root(), root);
  const std::uint32_t uid = CurrentUid();
  for (const fs::path& p : {CommonAppData(), TempFolder(), SocketFolder(), RegistryFolder(), TrustRootFile(),
                            UserHome(uid), UserConfigFolder(uid), UserStateFolder(uid),
                            UserRuntimeFolder(uid)}) {
    EXPECT_EQ(p.string().rfind(root.string(), 0), 0u) << p;
  }
  EXPECT_EQ(CommonAppData(), root / "var/lib");
  EXPECT_EQ(ShareFolder(), root / "usr/share/kinshield");
  EXPECT_EQ(TrustRootFile(), root / "etc/kinshield/trust/root.pem");
  EXPECT_EQ(UserRuntimeFolder(uid), root / "run/user" / std::to_string(uid) / "kinshield");
}

TEST(KnownFolders, PrivateFolderRefusesLinksAndOpenModes) {
  const fs::path base = testkit::MakeTempDir("priv");
  const std::uint32_t uid = CurrentUid();
  EXPECT_TRUE(EnsurePrivateFolder(base / "a" / "b", uid));
  EXPECT_TRUE(EnsurePrivateFolder(base / "a" / "b", uid));  // already there

  fs::create_directory(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  EXPECT_FALSE(EnsurePrivateFolder(base / "link", uid));

  fs::create_directory(base / "open");
  chmod((base / "open").c_str(), 0777);
  EXPECT_FALSE(EnsurePrivateFolder(base / "open", uid));

  EXPECT_FALSE(EnsurePrivateFolder(base / "a" / "b", uid + 1));
  EXPECT_FALSE(EnsurePrivateFolder({}, uid));
}
