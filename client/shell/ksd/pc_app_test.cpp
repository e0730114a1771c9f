#include "client/shell/ksd/pc_app.h"

#include <gtest/gtest.h>

#include "client/requests/extended_app_hooks.h"
#include "client/requests/extended_commands.h"
#include "client/requests/session_extended.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/winreg.h"

namespace client::shell {
namespace {

TEST(AppSwitchesTest, OnlyTheSwitchTheCommandLineBeginsWithCounts) {
  const struct {
    const wchar_t* commandLine;
    bool installOnly, silentInstallOnly, noComms;
  } cases[] = {
      {L"", false, false, false},
      {L"-instonly", true, false, false},
      {L"-SILENTINSTONLY", false, true, false},
      {L"-nocomms -instonly", false, false, true},
      {L" -nocomms", false, false, false},
      {L"-instonlyx", true, false, false},
      {L"-inst", false, false, false},
  };
  for (const auto& c : cases) {
    const AppSwitches s = ParseAppSwitches(c.commandLine);
    EXPECT_EQ(s.installOnly, c.installOnly) << testing::PrintToString(std::wstring(c.commandLine));
    EXPECT_EQ(s.silentInstallOnly, c.silentInstallOnly);
    EXPECT_EQ(s.noComms, c.noComms);
  }
}

void SetProviderMode(bool on) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackwater\\GUID", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (on) {
    const BYTE guid[16] = {1};
    ASSERT_EQ(RegSetValueExW(key, L"1", 0, REG_BINARY, guid, sizeof guid), ERROR_SUCCESS);
  } else {
    RegDeleteValueW(key, L"1");
  }
  RegCloseKey(key);
}

TEST(AppStartTest, StartEndsWhereItMustWithoutCoreOrAsRootInProviderMode) {
  if (platform::folders::CurrentUid() != 0) GTEST_SKIP() << "the provider-mode refusal is root's";
  {
    SetProviderMode(true);
    EXPECT_TRUE(CPCAppApp::IsLSPMode());
    CPCAppApp app;
    EXPECT_FALSE(app.InitInstance(L""));
    EXPECT_EQ(app.GetParentalCtrlClient() != nullptr, true);  // made, never started
    EXPECT_FALSE(app.GetParentalCtrlClient()->Started());
    app.ExitInstance();
  }
  {
    SetProviderMode(false);
    EXPECT_FALSE(CPCAppApp::IsLSPMode());
    // No core client library is installed here: the binding cannot start.
    CPCAppApp app;
    EXPECT_FALSE(app.InitInstance(L"-nocomms"));
    EXPECT_EQ(app.GetParentalCtrlClient(), nullptr);
    EXPECT_EQ(app.GetClientState(), ClientState_LoggedOut);
    app.ExitInstance();
  }
}

TEST(AppStartTest, TheCoreReadsTheApplicationsStateThroughTheExtendedCommand) {
  SetProviderMode(true);
  CPCAppApp app;
  client::requests::ExtendedAppHooks hooks;
  hooks.clientState = [&] { return static_cast<int>(app.GetClientState()); };
  client::requests::SetExtendedAppHooks(hooks);
  app.SetClientState(ClientState_LoggedIn);  // provider mode: only stored
  client::requests::ExtendedServices& session = client::requests::SessionExtendedServices();
  EXPECT_EQ(client::requests::ProcessExtended(L"PX:getclientstate", session), L"65540");
  EXPECT_EQ(client::requests::ProcessExtended(L"PX:queryautologin", session), L"PX:N");
  EXPECT_EQ(client::requests::ProcessExtended(L"PX:nosuchthing", session), L"PX:req-unknown");
  client::requests::SetExtendedAppHooks({});
  SetProviderMode(false);
}

}  // namespace
}  // namespace client::shell
