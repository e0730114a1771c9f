#include "platform/session/desktop_shells.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/registry/winreg.h"

namespace platform::session {
namespace {

class DesktopShellsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteKeyValueTree(); }
  void TearDown() override { RegDeleteKeyValueTree(); }
  static void RegDeleteKeyValueTree() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater"); }

  static void SetList(const std::wstring& data, DWORD type = REG_MULTI_SZ) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kDesktopShellsKey, kDesktopShellsValue, type, data.data(),
                              static_cast<DWORD>(data.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
};

TEST_F(DesktopShellsTest, DefaultsNameTheCommonShellsButNotXorg) {
  const auto names = DesktopShellNames();
  EXPECT_EQ(names, DefaultDesktopShellNames());
  for (const wchar_t* shell : {L"gnome-shell", L"plasmashell", L"xfce4-session", L"Xwayland"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), shell), names.end()) << shell;
  }
  EXPECT_EQ(std::find(names.begin(), names.end(), L"Xorg"), names.end());
}

TEST_F(DesktopShellsTest, TheSettingReplacesTheDefaults) {
  using namespace std::string_literals;
  SetList(L"budgie-wm\0kiosk-shell\0\0"s);
  EXPECT_EQ(DesktopShellNames(), (std::vector<std::wstring>{L"budgie-wm", L"kiosk-shell"}));

  SetList(L"one\0\0two\0\0"s);  // an empty string ends the list
  EXPECT_EQ(DesktopShellNames(), (std::vector<std::wstring>{L"one"}));
}

TEST_F(DesktopShellsTest, AnEmptyOrMistypedSettingKeepsTheDefaults) {
  using namespace std::string_literals;
  SetList(L"\0\0"s);
  EXPECT_EQ(DesktopShellNames(), DefaultDesktopShellNames());
  SetList(L"gnome-shell\0"s, REG_SZ);
  EXPECT_EQ(DesktopShellNames(), DefaultDesktopShellNames());
}

}  // namespace
}  // namespace platform::session
