#include "common/accesscode/access_code.h"

#include <gtest/gtest.h>

#include "platform/registry/winreg.h"

namespace common::accesscode {
namespace {

const AccessCodeSecret kSecret = {L"a", L"b", L"c", L"d", L"e", L"f"};

TEST(AccessCodeTest, IsTheDigestSliceOfThePeriodAndPieces) {
  struct Case {
    std::uint64_t now;
    const wchar_t* code;  // md5("<now/1000>abcdef"), characters 12 to 19
  } cases[] = {
      {1700000000, L"86725cbd"},
      {1700000999, L"86725cbd"},  // same thousand-second period
      {1700001000, L"4f6132e1"},  // next period: the old code no longer matches
  };
  for (const Case& c : cases) EXPECT_EQ(MakeAccessCode(kSecret, c.now), c.code) << c.now;
}

TEST(AccessCodeTest, EmptyExpectedCodeMatchesNothing) {
  struct Case {
    const wchar_t* offered;
    const wchar_t* expected;
    bool matches;
  } cases[] = {
      {L"", L"", false},
      {L"86725cbd", L"", false},
      {L"86725cbd", L"86725cbd", true},
      {L"86725CBD", L"86725cbd", false},
      {L"86725cb", L"86725cbd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AccessCodeMatches(c.offered, c.expected), c.matches) << c.offered;
}

void SetPiece(int n, const std::wstring& value) {
  const std::wstring name = kSecretValuePrefix + std::to_wstring(n);
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSecretKey, name.c_str(), REG_SZ, value.c_str(),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

TEST(AccessCodeTest, SecretComesFromTheSettingsAndNeedsAllSixPieces) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSecretKey);
  AccessCodeSecret read;
  EXPECT_FALSE(ReadAccessCodeSecret(read));
  for (int i = 1; i <= 5; ++i) SetPiece(i, std::wstring(1, static_cast<wchar_t>(L'a' + i - 1)));
  EXPECT_FALSE(ReadAccessCodeSecret(read));
  SetPiece(6, L"");
  EXPECT_FALSE(ReadAccessCodeSecret(read));
  SetPiece(6, L"f");
  ASSERT_TRUE(ReadAccessCodeSecret(read));
  EXPECT_EQ(read, kSecret);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSecretKey);
}

}  // namespace
}  // namespace common::accesscode
