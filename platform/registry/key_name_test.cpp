#include "platform/registry/key_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace platform::registry;

TEST(KeyName, FoldsByAFixedTable) {
  struct Case {
    wchar_t in;
    wchar_t out;
  };
  const Case cases[] = {
      {L'a', L'A'},           {L'z', L'Z'},           {L'A', L'A'},
      {L'0', L'0'},           {L'\u00E4', L'\u00C4'}, {L'\u00F7', L'\u00F7'},
      {L'\u00FF', L'\u0178'}, {L'\u00DF', L'\u00DF'}, {L'\u0101', L'\u0100'},
      {L'\u013A', L'\u0139'}, {L'\u017E', L'\u017D'}, {L'\u0131', L'\u0131'},
      {L'\u03B1', L'\u0391'}, {L'\u03C2', L'\u03A3'}, {L'\u03CE', L'\u038F'},
      {L'\u0436', L'\u0416'}, {L'\u0451', L'\u0401'}, {L'\u04CF', L'\u04C0'},
      {L'\u04C2', L'\u04C1'}, {L'\uFF41', L'\uFF21'}, {L'\U0001F600', L'\U0001F600'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<unsigned>(c.out), static_cast<unsigned>(FoldChar(c.in)))
        << std::hex << static_cast<unsigned>(c.in);
  }
  EXPECT_TRUE(NamesEqual(L"Software\u00C4", L"SOFTWARE\u00E4"));
  EXPECT_FALSE(NamesEqual(L"SS", L"\u00DF"));
}

TEST(KeyName, SplitsPathsAndRefusesBadParts) {
  struct Case {
    std::wstring path;
    LSTATUS status;
    std::vector<std::wstring> names;
  };
  const Case cases[] = {
      {L"", ERROR_SUCCESS, {}},
      {L"Software", ERROR_SUCCESS, {L"Software"}},
      {L"Software\\Brackwater\\", ERROR_SUCCESS, {L"Software", L"Brackwater"}},
      {L"a b\\c.d\\...", ERROR_SUCCESS, {L"a b", L"c.d", L"..."}},
      {L"\\Software", ERROR_BAD_PATHNAME, {}},
      {L"\\", ERROR_BAD_PATHNAME, {}},
      {L"a\\\\b", ERROR_INVALID_PARAMETER, {}},
      {L"a\\\\", ERROR_INVALID_PARAMETER, {}},
      {L"..", ERROR_INVALID_PARAMETER, {}},
      {L"a\\.", ERROR_INVALID_PARAMETER, {}},
      {L"a/b", ERROR_INVALID_PARAMETER, {}},
      {std::wstring(256, L'k'), ERROR_INVALID_PARAMETER, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> names{L"stale"};
    EXPECT_EQ(c.status, SplitKeyPath(c.path, names));
    EXPECT_EQ(c.names, names);
  }
}

TEST(KeyName, EntriesAreSafeFileNamesAndDistinctForDistinctNames) {
  const std::wstring names[] = {L"",
                                L".",
                                L"..",
                                L"/",
                                L"a/b",
                                L"%",
                                L"%25",
                                L"%u0025",
                                L"A",
                                L"%41",
                                L"\u00C4",
                                L"%c4",
                                L"\U0001F600",
                                L"%U0001f600",
                                L"@key",
                                L"k",
                                L"-_",
                                L"\u0416",
                                std::wstring(300, L'\u0416'),
                                std::wstring(299, L'\u0416') + L"x"};
  std::set<std::string> seen;
  for (const auto& name : names) {
    std::string entry = ValueEntry(name);
    EXPECT_LE(entry.size(), 201u);
    EXPECT_EQ('v', entry[0]);
    EXPECT_EQ(std::string::npos, entry.find('/'));
    EXPECT_EQ(std::string::npos, entry.find('\0'));
    EXPECT_FALSE(IsStoreEntry(entry));
    EXPECT_TRUE(seen.insert(entry).second) << entry;
  }
  EXPECT_EQ(ValueEntry(L"LogLevel"), ValueEntry(L"LOGLEVEL"));
  EXPECT_EQ("kSOFTWARE", SubKeyEntry(L"Software"));
  EXPECT_EQ(SubKeyEntry(std::wstring(300, L'\u0436')), SubKeyEntry(std::wstring(300, L'\u0416')));
}

}  // namespace
