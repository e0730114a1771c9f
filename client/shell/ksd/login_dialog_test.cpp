#include "client/shell/ksd/login_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "client/settings/credential_store.h"
#include "client/shell/ksd/login_failure_windows.h"
#include "client/shell/ksd/pc_app.h"
#include "platform/registry/winreg.h"

namespace client::shell {
namespace {

TEST(LoginCompletionTest, TheFirstListedNameThatBeginsWithTheTypedTextWithoutCase) {
  const std::vector<std::wstring> items = {L"anna", L"Kimberly", L"kim", L"Ölaf", L""};
  const struct {
    const wchar_t* typed;
    int index;
  } cases[] = {
      {L"", -1},          // nothing typed completes nothing
      {L"k", 1},          // the first from the top, not the shortest
      {L"KIM", 1},
      {L"kimb", 1},
      {L"kimberly", 1},   // a whole name is its own completion
      {L"kimberlyx", -1},
      {L"ANNA", 0},
      {L"Öl", 3},         // letters beyond ASCII match as they are
      {L"x", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindCompletion(items, c.typed), c.index) << testing::PrintToString(std::wstring(c.typed));
  }
}

// Member names are the members' own text: whatever they hold, they are
// stored as value names and listed back as they were; a value without a
// name (an empty member name) is not listed.
TEST(LoginProfilesTest, AnyNameIsStoredAndListedBack) {
  RegDeleteTreeW(HKEY_CURRENT_USER, kUserProfilesKey);
  EXPECT_TRUE(ReadLoginProfiles().empty()) << "no key, no names";
  const std::vector<std::wstring> names = {L"kim", L"../../etc/passwd", L"a\\b/c", L"Zoë 名前", L"%41%u0042", L"."};
  for (const std::wstring& name : names) WriteLoginProfile(name, nullptr);
  WriteLoginProfile(L"", nullptr);
  WriteLoginProfile(L"kim", nullptr);  // once per member
  std::vector<std::wstring> listed = ReadLoginProfiles();
  std::vector<std::wstring> expected = names;
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  RegDeleteTreeW(HKEY_CURRENT_USER, kUserProfilesKey);
}

// With nothing to log in with, the sequence shows the dialog in the login
// window's state and ends logged out unless the dialog logged somebody in;
// the tray menu is off meanwhile.
TEST(LoginSequenceTest, TheDialogRunsInTheLoginWindowStateAndItsResultDecides) {
  client::settings::ClearSavedUserProfile();
  for (const int dialogResult : {0, 1, 2}) {
    SCOPED_TRACE(dialogResult);
    std::vector<int> states;
    std::vector<bool> trayMenu;
    LoginSequenceHost host;
    host.setClientState = [&](int state) { states.push_back(state); };
    host.runLoginDialog = [&] {
      EXPECT_EQ(trayMenu, std::vector<bool>{false});
      return dialogResult;
    };
    host.setTrayMenuEnabled = [&](bool enabled) { trayMenu.push_back(enabled); };
    EXPECT_EQ(RunLoginSequence(true, host), dialogResult == 0);
    std::vector<int> expected = {ClientState_LoginWindow};
    if (dialogResult != 0) expected.push_back(ClientState_LoggedOut);
    EXPECT_EQ(states, expected);
    EXPECT_EQ(trayMenu, (std::vector<bool>{false, true}));
  }
  // Without the automatic flag nothing is shown.
  LoginSequenceHost host;
  host.runLoginDialog = [] {
    ADD_FAILURE() << "no dialog without the automatic flag";
    return 0;
  };
  EXPECT_FALSE(RunLoginSequence(false, host));
}

// The failure window's text: the service's own message, else the bundle's
// text for the kind, with the product name where the text has places.
TEST(LoginFailureTextTest, TheServicesMessageElseTheKindsText) {
  EXPECT_EQ(LoginFailureText(client::settings::CLoginException::CLoginExceptionText(L"-777 account closed"), L"KS"),
            L"-777 account closed");
  const std::wstring refused = LoginFailureText(client::settings::CLoginException(0), L"KS");
  EXPECT_NE(refused.find(L"KS"), std::wstring::npos) << refused;
  EXPECT_EQ(refused.find(L"%s"), std::wstring::npos) << refused;
  EXPECT_FALSE(LoginFailureText(client::settings::CLoginException(2), L"KS").empty());
}

}  // namespace
}  // namespace client::shell
