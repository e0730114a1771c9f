#include "platform/process/sid.h"

#include <gtest/gtest.h>

namespace platform::process {
namespace {

TEST(SidTest, UsersAndSessionsMapToTheSuitesSids) {
  struct Case {
    SidValue sid;
    const wchar_t* text;
  } cases[] = {
      {UserSid(0), L"S-1-5-18"},
      {UserSid(1000), L"S-1-22-1-1000"},
      {UserSid(4294967295u), L"S-1-22-1-4294967295"},
      {LogonSid(7), L"S-1-5-5-0-7"},
      {SidValue{0x123456789ABCull, {1}}, L"S-1-0x123456789ABC-1"},
      {SidValue{5, {}}, L"S-1-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(SidToString(c.sid), c.text);

  EXPECT_EQ(UidOfSid(UserSid(0)), 0u);
  EXPECT_EQ(UidOfSid(UserSid(1000)), 1000u);
  EXPECT_FALSE(UidOfSid(LogonSid(0)));
  EXPECT_FALSE(UidOfSid(*WellKnownSid(WinNetworkServiceSid)));
  EXPECT_FALSE(UidOfSid(SidValue{22, {1, 0}}));  // uid 0 is only ever S-1-5-18
}

TEST(SidTest, BinaryFormRoundTripsAndRefusesBadBlocks) {
  const SidValue sid{22, {1, 1000}};
  const auto bytes = EncodeSid(sid);
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 2);
  EXPECT_EQ(bytes[7], 22);  // the authority is big-endian
  EXPECT_EQ(BinarySidLength(bytes.data()), 16u);
  EXPECT_EQ(DecodeSid(bytes.data(), bytes.size()), sid);
  EXPECT_FALSE(DecodeSid(bytes.data(), bytes.size() - 1));

  auto badRevision = bytes;
  badRevision[0] = 2;
  EXPECT_FALSE(DecodeSid(badRevision.data(), badRevision.size()));
  auto tooMany = bytes;
  tooMany[1] = 16;
  EXPECT_FALSE(DecodeSid(tooMany.data(), 200));

  EXPECT_TRUE(EncodeSid(SidValue{1ull << 48, {}}).empty());
  EXPECT_TRUE(EncodeSid(SidValue{5, std::vector<std::uint32_t>(16, 1)}).empty());
  EXPECT_EQ(EncodeSid(SidValue{5, std::vector<std::uint32_t>(15, 1)}).size(), 68u);
}

TEST(SidTest, WellKnownTypesThatNeedNoDomain) {
  struct Case {
    WELL_KNOWN_SID_TYPE type;
    const wchar_t* text;
  } cases[] = {
      {WinWorldSid, L"S-1-1-0"},
      {WinCreatorGroupSid, L"S-1-3-1"},
      {WinNtAuthoritySid, L"S-1-5"},
      {WinInteractiveSid, L"S-1-5-4"},
      {WinAuthenticatedUserSid, L"S-1-5-11"},
      {WinLocalSystemSid, L"S-1-5-18"},
      {WinLocalServiceSid, L"S-1-5-19"},
      {WinNetworkServiceSid, L"S-1-5-20"},
      {WinBuiltinAdministratorsSid, L"S-1-5-32-544"},
      {WinBuiltinReplicatorSid, L"S-1-5-32-552"},
  };
  for (const auto& c : cases) {
    auto sid = WellKnownSid(c.type);
    ASSERT_TRUE(sid) << c.type;
    EXPECT_EQ(SidToString(*sid), c.text);
  }
  EXPECT_FALSE(WellKnownSid(WinLogonIdsSid));
  EXPECT_FALSE(WellKnownSid(38));  // an account of the domain
  EXPECT_FALSE(WellKnownSid(-1));
}

}  // namespace
}  // namespace platform::process
