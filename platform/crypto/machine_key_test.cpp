#include "platform/crypto/machine_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace platform::crypto {
namespace {

TEST(MachineKeyTest, ProtectedBytesOpenOnlyWithTheirKeyAndContext) {
  std::filesystem::remove(MachineKeyFile());
  const std::string plain("pass\0word", 9);
  auto blob = MachineProtect(plain, "ctx");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->find("pass"), std::string::npos);
  EXPECT_NE(*MachineProtect(plain, "ctx"), *blob) << "a nonce is never reused";
  EXPECT_EQ(MachineUnprotect(*blob, "ctx"), plain);
  EXPECT_EQ(MachineUnprotect(*MachineProtect("", "ctx"), "ctx"), "");

  std::string flipped = *blob;
  flipped[flipped.size() - 20] ^= 1;
  EXPECT_FALSE(MachineUnprotect(flipped, "ctx"));
  EXPECT_FALSE(MachineUnprotect(*blob, "other"));
  EXPECT_FALSE(MachineUnprotect(blob->substr(0, 20), "ctx"));

  struct stat st {};
  ASSERT_EQ(stat(MachineKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);

  // Another computer's key: the blob no longer opens.
  std::filesystem::remove(MachineKeyFile());
  EXPECT_FALSE(MachineUnprotect(*blob, "ctx"));
}

TEST(MachineKeyTest, AKeyFileOthersCanChangeIsRefused) {
  std::filesystem::remove(MachineKeyFile());
  ASSERT_TRUE(MachineProtect("x", ""));
  std::filesystem::permissions(MachineKeyFile(), std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  EXPECT_FALSE(MachineProtect("x", ""));
  std::filesystem::remove(MachineKeyFile());
  std::filesystem::create_symlink("/etc/hostname", MachineKeyFile());
  EXPECT_FALSE(MachineProtect("x", ""));
  std::filesystem::remove(MachineKeyFile());
}

}  // namespace
}  // namespace platform::crypto
