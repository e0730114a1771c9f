#include "platform/nrvkvga/engine/wildcard.h"

#include <gtest/gtest.h>

namespace platform::kvg {
namespace {

TEST(WildcardTest, StarsAndCase) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* text;
    bool matches;
  };
  const Case cases[] = {
      {L"**\\BRACKWATER\\**", L"C:\\ProgramData\\Brackwater\\user.prefs", true},
      {L"**\\BRACKWATER\\**", L"C:\\ProgramData\\Brackwater", false},
      {L"**\\BRACKWATER", L"C:\\ProgramData\\Brackwater", true},
      {L"**\\BRACKWATER*", L"C:\\ProgramData\\BrackwaterOld", true},
      {L"C:\\ProgramData\\Brackwater\\*", L"C:\\ProgramData\\Brackwater\\a.dat", true},
      {L"C:\\ProgramData\\Brackwater\\*", L"C:\\ProgramData\\Brackwater\\app-support\\x.log", false},
      {L"HKLM\\SOFTWARE\\BRACKWATER\\*", L"HKLM\\SOFTWARE\\BRACKWATER\\Dir", true},
      {L"HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS\\**\\*", L"HKLM\\Software\\Brackwater\\Settings\\A\\B\\v", true},
      {L"HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS\\**\\*", L"HKLM\\Software\\Brackwater\\Settings\\v", true},
      {L"HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS\\**\\*", L"HKLM\\Software\\Brackwater\\Settings", false},
      {L"HKLM\\SYSTEM\\**\\SERVICES\\X\\**\\*", L"HKLM\\SYSTEM\\SERVICES\\X\\v", true},
      {L"HKLM\\SYSTEM\\**\\SERVICES\\X\\**\\*", L"HKLM\\SYSTEM\\CurrentControlSet\\SERVICES\\X\\A\\v", true},
      {L"**\\BRACKWATER\\**", L"BRACKWATER\\x", true},
      {L"**", L"", true},
      {L"*", L"a\\b", false},
      {L"**\\KSD.EXE", L"C:\\Program Files\\Brackwater\\ksd.EXE", true},
      {L"a*b*c", L"aXbYbZc", true},
      {L"a*b*c", L"aXbYbZ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPattern(c.pattern, c.text), c.matches)
        << std::string(c.pattern, c.pattern + wcslen(c.pattern)) << " / " << std::string(c.text, c.text + wcslen(c.text));
  }
}

}  // namespace
}  // namespace platform::kvg
