#include "core/service/helpers/core_accounts.h"

#include <gtest/gtest.h>

#include "platform/folders/known_folders.h"
#include "platform/process/process_list.h"
#include "platform/thread/current_thread.h"

namespace core::service {
namespace {

std::wstring MySid() {
  const std::uint32_t uid = platform::folders::CurrentUid();
  return uid == 0 ? L"S-1-5-18" : L"S-1-22-1-" + std::to_wstring(uid);
}

TEST(CoreAccounts, SidsOfProcessesAndAccounts) {
  const std::uint64_t me = platform::GetCurrentProcessId();
  EXPECT_EQ(GetProcessUserSidString(me), MySid());
  EXPECT_EQ(GetProcessUserSidString(0x7FFFFFF0u), L"");  // no such process
  EXPECT_EQ(GetProcessUserSidString(0x100000000ull + me), L"");
  EXPECT_EQ(GetTokenUserSidString(nullptr), L"");
  EXPECT_EQ(GetWellKnownSidString(WellKnownAccount::LocalSystem), L"S-1-5-18");
  EXPECT_EQ(GetWellKnownSidString(WellKnownAccount::NetworkService), L"S-1-5-20");
  EXPECT_EQ(GetWellKnownSidString(WellKnownAccount::LocalService), L"S-1-5-19");
}

TEST(CoreAccounts, FindsTheTokenOfAUsersProcessByName) {
  const std::uint32_t me = platform::GetCurrentProcessId();
  const std::string name = platform::process::ExecutableName(me);
  ASSERT_FALSE(name.empty());
  std::wstring wideName(name.begin(), name.end());
  for (auto& c : wideName) c = (c >= L'a' && c <= L'z') ? c - 32 : c;  // case is ignored
  TokenPtr token = FindProcessTokenForUser(wideName, MySid());
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(GetTokenUserSidString(token.get()), MySid());
  EXPECT_EQ(FindProcessTokenForUser(wideName, L"S-1-22-1-4000000000"), nullptr);
  EXPECT_EQ(FindProcessTokenForUser(L"no-such-program.exe", MySid()), nullptr);
}

}  // namespace
}  // namespace core::service
