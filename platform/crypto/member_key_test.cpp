#include "platform/crypto/member_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/crypto/machine_key.h"

namespace platform::crypto {
namespace {

// Takes the key of `uid` as a client started for that member would.
void TakeKeyOf(std::uint32_t uid) {
  UniqueFd pipe = MemberKeyPipe(uid);
  ASSERT_TRUE(pipe.Valid());
  const std::string named = std::to_string(pipe.Release());
  ASSERT_EQ(::setenv(kMemberKeyFdVariable, named.c_str(), 1), 0);
  ASSERT_TRUE(TakeMemberKey());
  EXPECT_EQ(::getenv(kMemberKeyFdVariable), nullptr);
}

TEST(MemberKeyTest, OneMembersSecretsOpenOnlyWithThatMembersKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "member keys are made by root";
  const std::string plain = "ella<separator>ella-pass";
  TakeKeyOf(1001);
  const auto ellas = MemberProtect(plain, "ctx");
  ASSERT_TRUE(ellas);
  EXPECT_EQ(ellas->find("ella"), std::string::npos);
  EXPECT_EQ(MemberUnprotect(*ellas, "ctx"), plain);
  EXPECT_FALSE(MemberUnprotect(*ellas, "other"));
  // Root opens any member's, with that member's key.
  EXPECT_EQ(MemberUnprotectFor(1001, *ellas, "ctx"), plain);

  // Another member's client: the sealed value does not open.
  TakeKeyOf(1002);
  EXPECT_FALSE(MemberUnprotect(*ellas, "ctx"));
  EXPECT_FALSE(MemberUnprotectFor(1003, *ellas, "ctx"));
  const auto toms = MemberProtect(plain, "ctx");
  ASSERT_TRUE(toms);
  EXPECT_EQ(MemberUnprotectFor(1002, *toms, "ctx"), plain);

  // A value sealed with the machine key itself is not a member's.
  const auto machine = MachineProtect(plain, "ctx");
  ASSERT_TRUE(machine);
  EXPECT_FALSE(MemberUnprotect(*machine, "ctx"));
  testing::ForgetMemberKey();
}

TEST(MemberKeyTest, TheMachineKeyIsClosedToTheGroupThatMayHaveReadItBefore) {
  if (::geteuid() != 0) GTEST_SKIP() << "the key file is root's";
  std::filesystem::remove(MachineKeyFile());
  ASSERT_TRUE(ReadMachineKey());
  struct stat st {};
  ASSERT_EQ(::stat(MachineKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // As an earlier install left it.
  ASSERT_EQ(::chmod(MachineKeyFile().c_str(), 0640), 0);
  ASSERT_TRUE(MakeMemberKey(1001));
  ASSERT_EQ(::stat(MachineKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace platform::crypto
