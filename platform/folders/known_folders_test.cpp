#include "platform/folders/known_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The root is read as the environment stands at each call, whatever changed
// it since the thread's last look: a value replaced, taken back, emptied or
// put by putenv, the variable taken away and added again, and other
// variables added or taken away around it.
TEST(KnownFolders, RootTextFollowsEveryChangeOfTheEnvironment) {
  const std::string original(RootText());
  ASSERT_FALSE(original.empty());
  static char putEntry[] = "KINSHIELD_ROOT=/put";
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"replaced", [] { setenv(kRootVariable, "/a", 1); }},
      {"replaced again", [] { setenv(kRootVariable, "/b", 1); }},
      {"back to an earlier value", [] { setenv(kRootVariable, "/a", 1); }},
      {"another added after it", [] { setenv("KS_FOLDERS_TEST_AFTER", "1", 1); }},
      {"taken away", [] { unsetenv(kRootVariable); }},
      {"another added while it is away", [] { setenv("KS_FOLDERS_TEST_BEFORE", "1", 1); }},
      {"added again as another goes",
       [] {
         unsetenv("KS_FOLDERS_TEST_AFTER");
         setenv(kRootVariable, "/c", 1);
       }},
      {"one before it taken away", [] { unsetenv("KS_FOLDERS_TEST_BEFORE"); }},
      {"put", [] { putenv(putEntry); }},
      {"emptied", [] { setenv(kRootVariable, "", 1); }},
      {"taken away and another added in its place",
       [] {
         unsetenv(kRootVariable);
         setenv("KS_FOLDERS_TEST_AFTER", "2", 1);
       }},
      {"back", [&original] { setenv(kRootVariable, original.c_str(), 1); }},
  };
  for (const Step& step : steps) {
    step.change();
    const char* value = std::getenv(kRootVariable);
    EXPECT_EQ(RootText(), value != nullptr ? std::string_view(value) : std::string_view()) << step.name;
    EXPECT_EQ(RootText(), RootText()) << step.name;
  }
  unsetenv("KS_FOLDERS_TEST_AFTER");
  EXPECT_EQ(RootText(), original);
}
