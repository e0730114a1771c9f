#include "common/system/process_names.h"

#include <gtest/gtest.h>

namespace common::system {
namespace {

TEST(ProcessNameMatcherTest, MapsPlatformNamesAndHonoursCase) {
  const std::vector<std::wstring> shells{L"gnome-shell", L"Xwayland"};
  struct Case {
    const wchar_t* wanted;
    NameCase nameCase;
    const wchar_t* exe;
    bool matches;
  } cases[] = {
      {L"iTunes.exe", NameCase::kExact, L"iTunes", true},
      {L"iTunes.exe", NameCase::kExact, L"itunes", false},
      {L"iTunes.exe", NameCase::kIgnore, L"ITUNES", true},
      {L"iTunes.exe", NameCase::kExact, L"iTunes.exe", false},  // processes carry no ".exe" here
      {L"sleep", NameCase::kExact, L"sleep", true},
      {L"sleep", NameCase::kExact, L"sleepy", false},
      {L"a.EXE", NameCase::kExact, L"a", true},                  // the extension in any case
      // "explorer.exe" is the desktop shell: any program of the list.
      {L"explorer.exe", NameCase::kExact, L"gnome-shell", true},
      {L"explorer.exe", NameCase::kExact, L"Xwayland", true},
      {L"explorer.exe", NameCase::kExact, L"xwayland", false},
      {L"explorer.exe", NameCase::kExact, L"explorer", false},
      {L"explorer.exe", NameCase::kIgnore, L"XWAYLAND", true},
      // Compared exactly, "Explorer.exe" is not the desktop shell.
      {L"Explorer.exe", NameCase::kExact, L"gnome-shell", false},
      {L"Explorer.exe", NameCase::kExact, L"Explorer", true},
      {L"Explorer.exe", NameCase::kIgnore, L"gnome-shell", true},
      {L"iTunes.exe", NameCase::kIgnore, L"", false},
      {L"", NameCase::kExact, L"", false},
  };
  for (const auto& c : cases) {
    const ProcessNameMatcher matcher(c.wanted, c.nameCase, shells);
    EXPECT_EQ(matcher.Matches(c.exe), c.matches) << c.wanted << " ~ " << c.exe;
  }
}

}  // namespace
}  // namespace common::system
