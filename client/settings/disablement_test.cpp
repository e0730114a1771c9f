#include "client/settings/disablement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/server/product_settings.h"
#include "client/settings/admin_check_requests.h"
#include "client/settings/testing/core_admin_road.h"
#include "client/server/registry_access.h"
#include "client/server/testing/server_test_support.h"
#include "client/settings/session_facade.h"
#include "common/md5/md5_checksum.h"
#include "platform/sync/event.h"
#include "tests/testkit/child_process.h"

namespace client::settings {
namespace {

constexpr const char* kChildVariable = "KS_DISABLEMENT_CHILD";
constexpr const wchar_t* kProductKey = L"SOFTWARE\\Brackwater";

// The child side: holds the user's disablement mutex, says "L", and keeps it
// until its input ends.
[[maybe_unused]] const int kChildRun = [] {
  if (std::getenv(kChildVariable) == nullptr) return 0;
  platform::NamedMutex mutex(L"VESPRO_DisablementMutex" + platform::CurrentUserName());
  if (mutex.Wait(0) != WAIT_OBJECT_0) _exit(3);
  if (write(STDOUT_FILENO, "L\n", 2) != 2) _exit(4);
  char c;
  while (read(STDIN_FILENO, &c, 1) == 1) {
  }
  _exit(0);
}();

class DisablementTest : public ::testing::Test {
 protected:
  testing::CoreAdminRoad m_core;
  void SetUp() override {
    server::testing::ClearProductKeys();
    // The parent's name and digest as the last login left them.
    ASSERT_TRUE(StoreAdministrator(L"parent", CMD5Checksum::GetStringMD5(L"secret")));
    server::direct::SetDword(HKEY_LOCAL_MACHINE, kProductKey, L"Q216384893", 1);
    SessionHooks hooks;
    hooks.showFilterState = [this](FilterState state) { m_states.push_back(state); };
    hooks.askAdminCredentials = [this](std::wstring& user, std::wstring& password, bool retry) {
      ++m_credentialDialogs;
      if (retry || m_typedPassword.empty()) return false;
      user = L"Parent";
      password = m_typedPassword;
      return true;
    };
    hooks.askDisableMode = [this](bool) {
      ++m_modeDialogs;
      m_modeDialogOpen.Set();
      m_modeDialogMayEnd.Wait(INFINITE);
      return m_choice;
    };
    hooks.showDisableDone = [this](int kind) { m_done.push_back(kind); };
    hooks.isSocketFilterMode = [this] { return m_providerMode; };
    hooks.stopCoreAccessProtection = [this] { ++m_accessProtectionStops; };
    SetSessionHooks(hooks);
    m_modeDialogMayEnd.Set();
  }

  void TearDown() override {
    if (CDisablement::IsDisabled()) CDisablement().Enable();
    SetSessionHooks({});
    server::testing::ClearProductKeys();
  }

  std::vector<FilterState> m_states;
  std::vector<int> m_done;
  std::wstring m_typedPassword = L"SECRET";
  int m_choice = 1;
  bool m_providerMode = false;
  int m_credentialDialogs = 0;
  int m_modeDialogs = 0;
  int m_accessProtectionStops = 0;
  platform::Event m_modeDialogOpen;
  platform::Event m_modeDialogMayEnd;
};

TEST_F(DisablementTest, TheDisableFlowByTheParentsChoice) {
  struct {
    const char* name;
    const wchar_t* password;
    int choice;
    bool providerMode;
    bool disabled;
    int accessProtectionStops;
    std::vector<int> done;
    bool itemStays;
  } cases[] = {
      {"disable until switched on", L"SECRET", 1, false, true, 1, {1}, true},
      {"disable in provider mode", L"secret", 1, true, true, 0, {1}, true},
      {"remove the disable item", L"secret", 3, false, false, 0, {}, false},
      {"dialog cancelled", L"secret", -1, false, false, 0, {}, true},
      {"parent check cancelled", L"", 1, false, false, 0, {}, true},
      {"wrong password, then cancelled", L"wrong", 1, false, false, 0, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    m_typedPassword = c.password;
    m_choice = c.choice;
    m_providerMode = c.providerMode;
    CDisablement().OnDisableCommand();
    EXPECT_EQ(CDisablement::IsDisabled(), c.disabled);
    EXPECT_EQ(m_accessProtectionStops, c.accessProtectionStops);
    EXPECT_EQ(m_done, c.done);
    EXPECT_EQ(!IsDisableFeatureFlagMissing(), c.itemStays);
    EXPECT_EQ(m_modeDialogs, std::wstring(c.password) == L"secret" || std::wstring(c.password) == L"SECRET" ? 1 : 0)
        << "no choice is offered before the parent is proven";
    if (c.disabled) {
      EXPECT_EQ(m_states, std::vector<FilterState>{FilterState_Off});
      // Asked again while off: the state is shown again, nothing else.
      m_states.clear();
      CDisablement().OnDisableCommand();
      EXPECT_EQ(m_states, std::vector<FilterState>{FilterState_Off});
      EXPECT_EQ(m_modeDialogs, 1);
    } else {
      EXPECT_TRUE(m_states.empty());
    }
    TearDown();
    m_states.clear();
    m_done.clear();
    m_modeDialogs = m_accessProtectionStops = m_credentialDialogs = 0;
  }
}

TEST_F(DisablementTest, EnableLogsOutEvenWhenFilteringWasOn) {
  EnterSessionLock();
  Session_Install(std::make_shared<CUserSession>(L"anna", L"pw", false, nullptr));
  LeaveSessionLock();
  ASSERT_TRUE(Session_IsLoggedIn());
  Session_EnableFiltering();
  EXPECT_FALSE(Session_IsLoggedIn());
  EXPECT_EQ(m_states.front(), FilterState_LoggedOut);
}

TEST_F(DisablementTest, ASecondFlowIsRefusedWhileOneRuns) {
  // Another process of the same user holds the mutex.
  {
    testkit::ChildProcess child(kChildVariable, "hold");
    ASSERT_EQ(child.ReadLine(), "L");
    CDisablement().OnDisableCommand();
    EXPECT_EQ(m_credentialDialogs, 0);
    EXPECT_EQ(m_modeDialogs, 0);
    EXPECT_FALSE(CDisablement::IsDisabled());
    child.Finish();
  }
  // Another thread of this process has its dialog open.
  m_modeDialogMayEnd.Reset();
  std::thread first([] { CDisablement().OnDisableCommand(); });
  ASSERT_EQ(m_modeDialogOpen.Wait(INFINITE), WAIT_OBJECT_0);
  CDisablement().OnDisableCommand();
  EXPECT_EQ(m_modeDialogs, 1);
  m_modeDialogMayEnd.Set();
  first.join();
  EXPECT_TRUE(CDisablement::IsDisabled());
}

TEST_F(DisablementTest, SupportSwitches) {
  SupportSwitches switches;
  // Nothing set up: no install code matches, roaming is allowed and cannot
  // be prevented without its word.
  EXPECT_EQ(switches.GetInstallCode(), L"INVALID");
  EXPECT_FALSE(switches.IsSupportInstallCode(L"parent"));
  EXPECT_EQ(switches.GetRoamingMenuText(), L"Allow User Roaming");
  switches.SetRoamingPrevented(true, nullptr);
  EXPECT_FALSE(switches.IsRoamingPrevented());

  server::testing::SetSetting(L"SupportWord", L"elevenwords");
  server::testing::SetSetting(L"RoamingWord", L"tenletters");
  const std::wstring code = SupportSwitches::SupportInstallCodeFor(L"Parent");
  EXPECT_EQ(code.size(), 32u);
  server::testing::SetSetting(L"InstallCode", code);
  const struct {
    const wchar_t* user;
    bool matches;
  } names[] = {{L"parent", true}, {L"PARENT", true}, {L"parent2", false}, {L"*", false}};
  for (const auto& n : names) EXPECT_EQ(switches.IsSupportInstallCode(n.user), n.matches) << n.user;

  server::direct::SetDword(HKEY_LOCAL_MACHINE, kProductKey, L"Q706274608", 12345);
  EXPECT_FALSE(switches.IsRoamingPrevented()) << "any value but the checksum allows roaming";
  switches.SetRoamingPrevented(true, nullptr);
  EXPECT_TRUE(switches.IsRoamingPrevented());
  EXPECT_EQ(switches.GetRoamingMenuText(), L"Prevent User Roaming");
  switches.SetRoamingPrevented(false, nullptr);
  EXPECT_EQ(server::ReadRegDword(HKEY_LOCAL_MACHINE, kProductKey, L"Q706274608", 7), 0u);

  EXPECT_FALSE(IsDisableFeatureFlagMissing());
  SetDisableFeatureFlag(false, nullptr);
  EXPECT_TRUE(IsDisableFeatureFlagMissing());
  SetDisableFeatureFlag(true, nullptr);
  EXPECT_FALSE(IsDisableFeatureFlagMissing());
}

}  // namespace
}  // namespace client::settings
