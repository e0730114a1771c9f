#include "core/service/session/session_accounts.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/process/account.h"
#include "platform/text/codec.h"

namespace core::service {
namespace {

TEST(SessionAccountsTest, OnlyTheCanonicalSidTextNamesAUid) {
  struct Case {
    const wchar_t* sid;
    std::optional<std::uint32_t> uid;
  } const cases[] = {
      {L"S-1-5-18", 0u},
      {L"S-1-22-1-1001", 1001u},
      {L"S-1-22-1-4294967295", 0xFFFFFFFFu},
      {L"S-1-22-1-0", std::nullopt},  // root goes by S-1-5-18 only
      {L"S-1-22-1-01001", std::nullopt},
      {L"S-1-22-1-4294967296", std::nullopt},
      {L"S-1-22-1-99999999999", std::nullopt},
      {L"S-1-22-1-", std::nullopt},
      {L"S-1-22-1-1001x", std::nullopt},
      {L"S-1-22-1--5", std::nullopt},
      {L"S-1-22-2-1001", std::nullopt},  // a group
      {L"S-1-5-19", std::nullopt},       // LocalService: no local user
      {L"S-1-5-5-0-3", std::nullopt},    // a logon SID
      {L"s-1-22-1-1001", std::nullopt},
      {L"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.sid));
    EXPECT_EQ(UidOfUserSid(c.sid), c.uid);
  }
  EXPECT_EQ(UserSidOfUid(0), L"S-1-5-18");
  EXPECT_EQ(UserSidOfUid(1001), L"S-1-22-1-1001");
}

TEST(SessionAccountsTest, AccountNamesComeFromTheLocalAccounts) {
  const std::wstring computer = platform::text::Utf8ToWide(platform::process::ComputerName());
  struct Case {
    const wchar_t* sid;
    bool found;
    std::wstring account;
  } const cases[] = {
      {L"S-1-5-18", true, computer + L"\\root"},
      {L"S-1-22-1-65534", true, computer + L"\\nobody"},
      {L"S-1-22-1-3999999999", false, L"untouched"},  // a uid without an account
      {L"S-1-22-1-0", false, L"untouched"},
      {L"garbage", false, L"untouched"},
      {L"", false, L"untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.sid));
    std::wstring account = L"untouched";
    EXPECT_EQ(LookupAccountNameFromSid(c.sid, account), c.found);
    EXPECT_EQ(account, c.account);
  }
}

}  // namespace
}  // namespace core::service
