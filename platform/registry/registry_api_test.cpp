#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/folders/known_folders.h"
#include "platform/registry/key_name.h"
#include "platform/registry/testing/registry_test_support.h"
#include "platform/registry/value_file.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"

namespace {

using namespace registry_test;
namespace fs = std::filesystem;
namespace reg = platform::registry;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RegistryKeys, CreateReportsDispositionAndOpenIgnoresCase) {
  ScopedTestKey test;
  ASSERT_EQ(ERROR_SUCCESS, test.status());
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(test.get(), L"Alpha\\Beta\\Gamma", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, &disposition));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  RegCloseKey(key);
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(test.get(), L"ALPHA\\beta\\GaMmA", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  RegCloseKey(key);
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(test.get(), L"alpha\\BETA\\gamma\\", 0,
                                         KEY_READ | KEY_WOW64_32KEY, &key));
  RegCloseKey(key);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(test.get(), L"Alpha\\Delta", 0, KEY_READ, &key));
  EXPECT_EQ(nullptr, key);

  // The spelling of the first creation is what enumeration shows.
  wchar_t name[256];
  DWORD chars = 256;
  ASSERT_EQ(ERROR_SUCCESS,
            RegEnumKeyExW(test.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::wstring(L"Alpha"), std::wstring(name, chars));
}

TEST(RegistryKeys, RefusesNamesThatWouldLeaveTheHive) {
  ScopedTestKey test;
  struct Case {
    std::wstring path;
    DWORD status;
  };
  const Case cases[] = {
      {L"..", ERROR_INVALID_PARAMETER},       {L".", ERROR_INVALID_PARAMETER},
      {L"a\\..\\b", ERROR_INVALID_PARAMETER}, {L"a\\.", ERROR_INVALID_PARAMETER},
      {L"a\\\\b", ERROR_INVALID_PARAMETER},   {L"a/../../b", ERROR_INVALID_PARAMETER},
      {L"/etc", ERROR_INVALID_PARAMETER},     {L"\\a", ERROR_BAD_PATHNAME},
      {L"a\\\\", ERROR_INVALID_PARAMETER},    {std::wstring(256, L'x'), ERROR_INVALID_PARAMETER},
  };
  fs::path hive = KeyFolderOf(L"").parent_path();
  auto before = std::distance(fs::recursive_directory_iterator(hive), {});
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.path));
    HKEY key = nullptr;
    EXPECT_EQ(c.status, RegCreateKeyExW(test.get(), c.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                        nullptr, &key, nullptr));
    EXPECT_EQ(c.status, RegOpenKeyExW(test.get(), c.path.c_str(), 0, KEY_READ, &key));
    EXPECT_EQ(nullptr, key);
  }
  EXPECT_EQ(before, std::distance(fs::recursive_directory_iterator(hive), {}));
  // 255 characters is still a name.
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(test.get(), std::wstring(255, L'y').c_str(), 0, nullptr,
                                           0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  RegCloseKey(key);
}

TEST(RegistryValues, RoundTripEveryTypeWithExactSizes) {
  ScopedTestKey test;
  const DWORD dword = 0x12345678;
  const ULONGLONG qword = 0x1122334455667788ull;
  const char binary[] = {'\x00', '\x01', '\xFE', '\xFF', '\x7F'};
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::string data;   // as the caller passes it
    std::string utf16;  // as the store keeps it (strings only)
  };
  using platform::text::WideToUtf16Le;
  const std::wstring multi(L"one\0two\0\0", 9);
  const Case cases[] = {
      {L"sz", REG_SZ, Bytes(std::wstring(L"Brackwater", 11)),
       WideToUtf16Le(std::wstring(L"Brackwater", 11))},
      {L"sz-unterminated", REG_SZ, Bytes(L"abc"), WideToUtf16Le(L"abc")},
      {L"sz-empty", REG_SZ, "", ""},
      {L"sz-astral", REG_SZ, Bytes(std::wstring(L"\U0001F600x", 3)),
       WideToUtf16Le(std::wstring(L"\U0001F600x", 3))},
      {L"expand", REG_EXPAND_SZ, Bytes(std::wstring(L"%TEMP%\\x", 9)),
       WideToUtf16Le(std::wstring(L"%TEMP%\\x", 9))},
      {L"multi", REG_MULTI_SZ, Bytes(multi), WideToUtf16Le(multi)},
      {L"binary", REG_BINARY, std::string(binary, sizeof binary), ""},
      {L"binary-empty", REG_BINARY, "", ""},
      {L"dword", REG_DWORD, std::string(reinterpret_cast<const char*>(&dword), 4), ""},
      {L"qword", REG_QWORD, std::string(reinterpret_cast<const char*>(&qword), 8), ""},
      {L"none", REG_NONE, "xy", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.name));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(test.get(), c.name, 0, c.type,
                                            reinterpret_cast<const BYTE*>(c.data.data()),
                                            static_cast<DWORD>(c.data.size())));
    DWORD type = 99;
    std::string got;
    ASSERT_EQ(ERROR_SUCCESS, QueryBytes(test.get(), c.name, type, got));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.data, got);
    // On disk: strings as UTF-16LE with exactly the terminators given.
    reg::ValueRecord record;
    std::string file = ReadFile(KeyFolderOf(test.path()) / reg::ValueEntry(c.name));
    ASSERT_TRUE(reg::ParseValueRecord(file, record));
    EXPECT_EQ(c.type, record.type);
    EXPECT_EQ(reg::IsStringType(c.type) ? c.utf16 : c.data, record.data);
  }
}

TEST(RegistryValues, ShortBufferGivesMoreDataAndTheNeededSize) {
  ScopedTestKey test;
  ASSERT_EQ(ERROR_SUCCESS, SetString(test.get(), L"Dir", L"/opt/brackwater"));
  const DWORD needed = 16 * sizeof(wchar_t);
  DWORD size = 0;
  DWORD type = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(test.get(), L"Dir", nullptr, &type, nullptr, &size));
  EXPECT_EQ(needed, size);
  EXPECT_EQ(REG_SZ, type);
  std::vector<BYTE> small(8);
  size = small.size();
  EXPECT_EQ(ERROR_MORE_DATA,
            RegQueryValueExW(test.get(), L"Dir", nullptr, &type, small.data(), &size));
  EXPECT_EQ(needed, size);
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegQueryValueExW(test.get(), L"Dir", nullptr, &type, small.data(), nullptr));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegQueryValueExW(test.get(), L"Missing", nullptr, &type, nullptr, &size));
}

TEST(RegistryValues, UnterminatedStringGetsTerminatorOnlyWhenThereIsRoom) {
  ScopedTestKey test;
  const wchar_t abc[] = {L'a', L'b', L'c'};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(test.get(), L"s", 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(abc), sizeof abc));
  std::vector<wchar_t> roomy(5, L'\xFFFF');
  DWORD size = roomy.size() * sizeof(wchar_t);
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(test.get(), L"s", nullptr, nullptr,
                                            reinterpret_cast<BYTE*>(roomy.data()), &size));
  EXPECT_EQ(sizeof abc, size);
  EXPECT_EQ(L'\0', roomy[3]);
  EXPECT_EQ(L'\xFFFF', roomy[4]);
  // An exact buffer gets no terminator written past its end (ASan would tell).
  std::vector<wchar_t> exact(3);
  size = sizeof abc;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(test.get(), L"s", nullptr, nullptr,
                                            reinterpret_cast<BYTE*>(exact.data()), &size));
  EXPECT_EQ(std::wstring(L"abc"), std::wstring(exact.data(), 3));
}

TEST(RegistryValues, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  ScopedTestKey test;
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"LogLevel", 1));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"LOGLEVEL", 15));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"\u00C4rger", 2));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"\u00E4RGER", 3));
  // Different names that a careless encoding would merge.
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"A", 4));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"%41", 5));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"\u00DF", 6));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"SS", 7));

  struct Case {
    const wchar_t* name;
    DWORD value;
  };
  for (const Case& c : {Case{L"loglevel", 15}, Case{L"\u00E4rger", 3}, Case{L"a", 4},
                        Case{L"%41", 5}, Case{L"\u00DF", 6}, Case{L"ss", 7}}) {
    DWORD v = 0;
    EXPECT_EQ(ERROR_SUCCESS, QueryDword(test.get(), c.name, v));
    EXPECT_EQ(c.value, v);
  }
  std::vector<std::wstring> names;
  wchar_t name[64];
  for (DWORD i = 0;; ++i) {
    DWORD chars = 64;
    if (RegEnumValueW(test.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    names.emplace_back(name, chars);
  }
  EXPECT_EQ((std::vector<std::wstring>{L"%41", L"A", L"LogLevel", L"SS", L"\u00C4rger", L"\u00DF"}),
            names);
}

TEST(RegistryValues, DefaultValueAndNamesWithAnyCharacter) {
  ScopedTestKey test;
  const std::wstring longest(REG_MAX_VALUE_NAME_CHARS, L'\u0416');
  const std::wstring names[] = {L"",           L"a\\b",      L"../../etc/passwd", L"..",   L".",
                                L"with space", L"tab\there", L"\U0001F600",       L"@key", L"%",
                                longest};
  DWORD i = 0;
  for (const auto& n : names) {
    ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), n.c_str(), 100 + i++));
  }
  i = 0;
  for (const auto& n : names) {
    SCOPED_TRACE(i);
    DWORD v = 0;
    EXPECT_EQ(ERROR_SUCCESS, QueryDword(test.get(), n.c_str(), v));
    EXPECT_EQ(100 + i++, v);
  }
  DWORD v = 0;
  EXPECT_EQ(ERROR_SUCCESS, QueryDword(test.get(), nullptr, v));
  EXPECT_EQ(100u, v);
  DWORD count = 0;
  DWORD longestName = 0;
  ASSERT_EQ(ERROR_SUCCESS,
            RegQueryInfoKeyW(test.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &count, &longestName, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::size(names), count);
  EXPECT_EQ(REG_MAX_VALUE_NAME_CHARS, longestName);

  std::wstring tooLong(REG_MAX_VALUE_NAME_CHARS + 1, L'x');
  EXPECT_EQ(ERROR_INVALID_PARAMETER, SetDword(test.get(), tooLong.c_str(), 1));
  // Nothing was written outside the key's folder.
  for (const auto& entry : fs::directory_iterator(KeyFolderOf(test.path()).parent_path())) {
    EXPECT_TRUE(entry.is_directory() || entry.path().filename().string()[0] == '@') << entry.path();
  }
}

// Names are kept as UTF-16: a name that would not come back from it as it
// was given is refused rather than stored where no one can reach it again.
TEST(RegistryValues, NamesThatUtf16CannotHoldAreRefused) {
  ScopedTestKey test;
  struct Case {
    const char* what;
    std::wstring name;
    LSTATUS status;
  };
  const Case cases[] = {
      {"last code point", std::wstring(1, wchar_t(0x10FFFF)), ERROR_SUCCESS},
      {"lone high surrogate", std::wstring(1, wchar_t(0xD800)), ERROR_SUCCESS},
      {"lone low surrogate", std::wstring{L'x', wchar_t(0xDC00)}, ERROR_SUCCESS},
      {"low before high", std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}, ERROR_SUCCESS},
      {"above U+10FFFF", std::wstring(1, wchar_t(0x110000)), ERROR_INVALID_PARAMETER},
      {"far above", L"x" + std::wstring(1, wchar_t(0x7FFFFFFF)), ERROR_INVALID_PARAMETER},
      {"negative", std::wstring(1, wchar_t(-1)), ERROR_INVALID_PARAMETER},
      {"pair as two units", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)},
       ERROR_INVALID_PARAMETER},
  };
  std::vector<std::wstring> stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status, SetDword(test.get(), c.name.c_str(), 5));
    HKEY sub = nullptr;
    EXPECT_EQ(c.status, RegCreateKeyExW(test.get(), c.name.c_str(), 0, nullptr, 0,
                                        KEY_ALL_ACCESS, nullptr, &sub, nullptr));
    if (sub != nullptr) RegCloseKey(sub);
    if (c.status != ERROR_SUCCESS) continue;
    stored.push_back(c.name);
    DWORD v = 0;
    EXPECT_EQ(ERROR_SUCCESS, QueryDword(test.get(), c.name.c_str(), v));
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(test.get(), c.name.c_str(), 0, KEY_READ, &sub));
    if (sub != nullptr) RegCloseKey(sub);
  }
  // What was accepted is listed under the same names, and nothing else is.
  std::sort(stored.begin(), stored.end(),
            [](const std::wstring& a, const std::wstring& b) { return reg::NameLess(a, b); });
  std::vector<std::wstring> values;
  std::vector<std::wstring> keys;
  for (DWORD i = 0;; ++i) {
    wchar_t name[16];
    DWORD chars = 16;
    if (RegEnumValueW(test.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    values.emplace_back(name, chars);
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[16];
    DWORD chars = 16;
    if (RegEnumKeyExW(test.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    keys.emplace_back(name, chars);
  }
  EXPECT_EQ(stored, values);
  EXPECT_EQ(stored, keys);
}

TEST(RegistryValues, DeleteValue) {
  ScopedTestKey test;
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"Gone", 1));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(test.get(), L"GONE"));
  DWORD v = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryDword(test.get(), L"Gone", v));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(test.get(), L"Gone"));
}

TEST(RegistryKeys, DeleteKeyRefusesKeysWithSubKeysAndDeleteTreeDoesNot) {
  ScopedTestKey test;
  HKEY leaf = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(test.get(), L"Parent\\Leaf", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &leaf, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(leaf, L"v", 1));
  RegCloseKey(leaf);
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(test.get(), L"Parent"));
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(test.get(), L"Parent\\Leaf", 0, KEY_READ, &key));
  RegCloseKey(key);
  // A key with values but no sub-keys goes, values and all.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyExW(test.get(), L"parent\\leaf", KEY_WOW64_32KEY, 0));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(test.get(), L"Parent\\Leaf", 0, KEY_READ, &key));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(test.get(), L"Parent\\Leaf"));

  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(test.get(), L"Parent\\A\\B", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &leaf, nullptr));
  RegCloseKey(leaf);
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"top", 1));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(test.get(), L"Parent"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(test.get(), L"Parent", 0, KEY_READ, &key));
  // A null sub-key empties the key but keeps it.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(test.get(), L"X\\Y", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &leaf, nullptr));
  RegCloseKey(leaf);
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(test.get(), nullptr));
  // Whole hives are not emptied or deleted this way.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_LOCAL_MACHINE, L""));
  DWORD subKeys = 9, values = 9;
  EXPECT_EQ(ERROR_SUCCESS,
            RegQueryInfoKeyW(test.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                             &values, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, subKeys);
  EXPECT_EQ(0u, values);
  // No half-deleted folders are left behind.
  for (const auto& entry : fs::directory_iterator(KeyFolderOf(test.path()))) {
    EXPECT_EQ("@key", entry.path().filename().string());
  }
}

TEST(RegistryKeys, HandleOfDeletedKeyReportsKeyDeletedEvenWhenRemade) {
  ScopedTestKey test;
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(test.get(), L"Doomed", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(key, L"v", 1));
  DWORD v = 0;
  ASSERT_EQ(ERROR_SUCCESS, QueryDword(key, L"v", v));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(test.get(), L"Doomed"));
  EXPECT_EQ(ERROR_KEY_DELETED, QueryDword(key, L"v", v));
  EXPECT_EQ(ERROR_KEY_DELETED, SetDword(key, L"v", 2));
  HKEY again = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(test.get(), L"Doomed", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &again, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(again, L"v", 3));
  EXPECT_EQ(ERROR_KEY_DELETED, QueryDword(key, L"v", v));
  EXPECT_EQ(ERROR_KEY_DELETED, SetDword(key, L"v", 4));
  HKEY same = nullptr;
  EXPECT_EQ(ERROR_KEY_DELETED,
            RegCreateKeyExW(key, L"", 0, nullptr, 0, KEY_READ, nullptr, &same, nullptr));
  EXPECT_EQ(ERROR_KEY_DELETED, RegOpenKeyExW(key, nullptr, 0, KEY_READ, &same));
  EXPECT_EQ(nullptr, same);
  ASSERT_EQ(ERROR_SUCCESS, QueryDword(again, L"v", v));
  EXPECT_EQ(3u, v);
  RegCloseKey(again);
  RegCloseKey(key);
}

TEST(RegistryKeys, UnknownClosedAndUnsupportedHandlesAreRefused) {
  ScopedTestKey test;
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(test.root(), test.path().c_str(), 0, KEY_READ, &key));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
  DWORD v = 0;
  EXPECT_EQ(ERROR_INVALID_HANDLE, QueryDword(key, L"v", v));
  int local = 0;
  HKEY madeUp = reinterpret_cast<HKEY>(&local);
  EXPECT_EQ(ERROR_INVALID_HANDLE, SetDword(madeUp, L"v", 1));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExW(HKEY_CLASSES_ROOT, L"x", 0, KEY_READ, &key));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"x", 0, KEY_READ, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
}

TEST(RegistryKeys, HandleRightsAreChecked) {
  ScopedTestKey test;
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"v", 1));
  HKEY reader = nullptr;
  HKEY writer = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(test.root(), test.path().c_str(), 0,
                                         KEY_READ | KEY_WOW64_32KEY, &reader));
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExW(test.root(), test.path().c_str(), 0, KEY_SET_VALUE, &writer));
  DWORD v = 0;
  EXPECT_EQ(ERROR_SUCCESS, QueryDword(reader, L"v", v));
  EXPECT_EQ(ERROR_ACCESS_DENIED, SetDword(reader, L"v", 2));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueW(reader, L"v"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, QueryDword(writer, L"v", v));
  EXPECT_EQ(ERROR_SUCCESS, SetDword(writer, L"v", 2));
  HKEY sub = nullptr;
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            RegCreateKeyExW(reader, L"New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr));
  RegCloseKey(reader);
  RegCloseKey(writer);
}

TEST(RegistryEnum, ListsInNameOrderAndSummarisesTheKey) {
  ScopedTestKey test;
  for (const wchar_t* name : {L"b", L"Alpha", L"C"}) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(test.get(), name, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    RegCloseKey(key);
  }
  ASSERT_EQ(ERROR_SUCCESS, SetString(test.get(), L"Name", L"0123456789"));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"LongerName", 1));
  std::vector<std::wstring> keys;
  for (DWORD i = 0;; ++i) {
    wchar_t name[8];
    DWORD chars = 8;
    FILETIME written{};
    LSTATUS st = RegEnumKeyExW(test.get(), i, name, &chars, nullptr, nullptr, nullptr, &written);
    if (st == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, st);
    EXPECT_NE(0u, written.dwHighDateTime);
    keys.emplace_back(name, chars);
  }
  EXPECT_EQ((std::vector<std::wstring>{L"Alpha", L"b", L"C"}), keys);
  wchar_t tiny[5];
  DWORD chars = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(ERROR_MORE_DATA,
            RegEnumKeyExW(test.get(), 0, tiny, &chars, nullptr, nullptr, nullptr, nullptr));

  wchar_t name[32];
  chars = 32;
  DWORD type = 0;
  DWORD bytes = 4;
  BYTE data[4];
  EXPECT_EQ(ERROR_MORE_DATA,
            RegEnumValueW(test.get(), 1, name, &chars, nullptr, &type, data, &bytes));
  EXPECT_EQ(11 * sizeof(wchar_t), bytes);

  DWORD subKeys = 0, maxSubKey = 0, values = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(ERROR_SUCCESS,
            RegQueryInfoKeyW(test.get(), nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                             &values, &maxName, &maxData, nullptr, nullptr));
  EXPECT_EQ(3u, subKeys);
  EXPECT_EQ(5u, maxSubKey);
  EXPECT_EQ(2u, values);
  EXPECT_EQ(10u, maxName);
  EXPECT_EQ(11 * sizeof(wchar_t), maxData);
}

// The name at `index`, or the walk's status there.
std::wstring SubKeyAt(HKEY key, DWORD index) {
  wchar_t name[64];
  DWORD chars = 64;
  LSTATUS st = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
  return st == ERROR_SUCCESS ? std::wstring(name, chars) : L"status " + std::to_wstring(st);
}
std::wstring ValueAt(HKEY key, DWORD index) {
  wchar_t name[64];
  DWORD chars = 64;
  LSTATUS st = RegEnumValueW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
  return st == ERROR_SUCCESS ? std::wstring(name, chars) : L"status " + std::to_wstring(st);
}

// A walk by index sees one listing while the key is unchanged, and the key as
// it is now after another process changed it between two calls.
TEST(RegistryEnum, AWalkFollowsChangesMadeBetweenItsCalls) {
  ScopedTestKey test;
  for (const wchar_t* name : {L"A", L"C", L"E"}) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(test.get(), name, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), name, 1));
  }
  HKEY walker = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(test.root(), test.path().c_str(), 0, KEY_READ, &walker));
  const std::wstring path = test.path();
  const HKEY root = test.root();
  auto inChild = [&](const std::function<LSTATUS()>& change) {
    return RunInChild([&] { return change() == ERROR_SUCCESS ? 0 : 1; });
  };
  struct Step {
    const char* what;
    std::function<LSTATUS()> change;  // made by another process first, if any
    std::function<std::wstring()> ask;
    std::wstring expected;
  };
  const Step steps[] = {
      {"first sub-key", nullptr, [&] { return SubKeyAt(walker, 0); }, L"A"},
      {"first value", nullptr, [&] { return ValueAt(walker, 0); }, L"A"},
      {"a write elsewhere keeps the order",
       [&] { return RegSetKeyValueW(root, L"Software\\KsTest\\Elsewhere", L"x", REG_DWORD,
                                    "\1\0\0\0", 4); },
       [&] { return SubKeyAt(walker, 1); }, L"C"},
      {"a sub-key made before the index",
       [&] { return RegSetKeyValueW(root, (path + L"\\B").c_str(), nullptr, REG_SZ, L"", 4); },
       [&] { return SubKeyAt(walker, 2); }, L"C"},
      {"a value deleted before the index",
       [&] {
         HKEY key = nullptr;
         LSTATUS st = RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE, &key);
         if (st == ERROR_SUCCESS) st = RegDeleteValueW(key, L"A");
         if (key != nullptr) RegCloseKey(key);
         return st;
       },
       [&] { return ValueAt(walker, 0); }, L"C"},
      {"past the last sub-key", nullptr, [&] { return SubKeyAt(walker, 4); },
       L"status " + std::to_wstring(ERROR_NO_MORE_ITEMS)},
      {"past the last value", nullptr, [&] { return ValueAt(walker, 2); },
       L"status " + std::to_wstring(ERROR_NO_MORE_ITEMS)},
      {"the key deleted", [&] { return RegDeleteTreeW(root, path.c_str()); },
       [&] { return SubKeyAt(walker, 1); }, L"status " + std::to_wstring(ERROR_KEY_DELETED)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.change) {
      ASSERT_EQ(0, inChild(step.change));
    }
    EXPECT_EQ(step.expected, step.ask());
  }
  RegCloseKey(walker);
  RegDeleteTreeW(root, L"Software\\KsTest\\Elsewhere");
}

// A walk that asks for names only leaves the data of the values unread: a
// value whose data is damaged is named, and only reading it fails.
TEST(RegistryEnum, AWalkOfNamesReadsNoValueData) {
  ScopedTestKey test;
  const std::string blob(64, 'b');
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"First", 1));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(test.get(), L"Middle", 0, REG_BINARY,
                                          reinterpret_cast<const BYTE*>(blob.data()),
                                          static_cast<DWORD>(blob.size())));
  ASSERT_EQ(ERROR_SUCCESS, SetString(test.get(), L"Zed", L"last"));
  fs::path file = KeyFolderOf(test.path()) / reg::ValueEntry(L"Middle");
  {
    std::fstream damage(file, std::ios::in | std::ios::out | std::ios::binary);
    damage.seekp(static_cast<std::streamoff>(fs::file_size(file) - 10));
    damage.put('X');
  }
  struct Row {
    std::wstring name;
    DWORD type;
    LSTATUS withData;
  };
  const Row rows[] = {{L"First", REG_DWORD, ERROR_SUCCESS},
                      {L"Middle", REG_BINARY, ERROR_CANTREAD},
                      {L"Zed", REG_SZ, ERROR_SUCCESS}};
  for (DWORD i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    wchar_t name[16];
    DWORD chars = 16;
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(test.get(), i, name, &chars, nullptr, &type, nullptr,
                                           nullptr));
    EXPECT_EQ(rows[i].name, std::wstring(name, chars));
    EXPECT_EQ(rows[i].type, type);
    BYTE data[128];
    DWORD bytes = sizeof data;
    chars = 16;
    EXPECT_EQ(rows[i].withData,
              RegEnumValueW(test.get(), i, name, &chars, nullptr, &type, data, &bytes));
  }
}

TEST(RegistryGetValue, ChecksTypesTerminatesStringsAndExpands) {
  ScopedTestKey test;
  setenv("KS_REG_TEST_DIR", "/srv/ks", 1);
  const wchar_t unterminated[] = {L'a', L'b'};
  const wchar_t multiUnterminated[] = {L'x', L'\0', L'y'};
  const char four[] = {1, 0, 0, 0};
  ASSERT_EQ(ERROR_SUCCESS, SetDword(test.get(), L"dword", 7));
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExW(test.get(), L"sz", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(unterminated), sizeof unterminated));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(test.get(), L"multi", 0, REG_MULTI_SZ,
                                          reinterpret_cast<const BYTE*>(multiUnterminated),
                                          sizeof multiUnterminated));
  ASSERT_EQ(ERROR_SUCCESS,
            SetString(test.get(), L"expand", L"%KS_REG_TEST_DIR%\\%NOPE_KS%", REG_EXPAND_SZ));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(test.get(), L"bin4", 0, REG_BINARY,
                                          reinterpret_cast<const BYTE*>(four), 4));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(test.get(), L"bin3", 0, REG_BINARY,
                                          reinterpret_cast<const BYTE*>(four), 3));

  struct Case {
    const wchar_t* name;
    DWORD flags;
    DWORD status;
    DWORD type;
    std::string data;
  };
  const DWORD seven = 7;
  const Case cases[] = {
      {L"dword", RRF_RT_REG_DWORD, ERROR_SUCCESS, REG_DWORD,
       std::string(reinterpret_cast<const char*>(&seven), 4)},
      {L"dword", RRF_RT_REG_SZ, ERROR_UNSUPPORTED_TYPE, 0, ""},
      {L"sz", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, Bytes(std::wstring(L"ab\0", 3))},
      {L"multi", RRF_RT_REG_MULTI_SZ, ERROR_SUCCESS, REG_MULTI_SZ,
       Bytes(std::wstring(L"x\0y\0\0", 5))},
      {L"expand", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ,
       Bytes(std::wstring(L"/srv/ks\\%NOPE_KS%\0", 18))},
      {L"expand", RRF_RT_ANY | RRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ,
       Bytes(std::wstring(L"%KS_REG_TEST_DIR%\\%NOPE_KS%\0", 28))},
      {L"expand", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0, ""},
      {L"bin4", RRF_RT_DWORD, ERROR_SUCCESS, REG_BINARY, std::string(four, 4)},
      {L"bin3", RRF_RT_DWORD, ERROR_DATATYPE_MISMATCH, 0, ""},
      {L"bin3", RRF_RT_REG_BINARY, ERROR_SUCCESS, REG_BINARY, std::string(four, 3)},
      {L"missing", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, 0, ""},
      {L"dword", 0, ERROR_INVALID_PARAMETER, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.name) + " flags " + std::to_string(c.flags));
    DWORD type = 0;
    char buffer[256];
    DWORD bytes = sizeof buffer;
    LSTATUS st =
        RegGetValueW(test.root(), test.path().c_str(), c.name, c.flags, &type, buffer, &bytes);
    EXPECT_EQ(c.status, st);
    if (st != ERROR_SUCCESS) continue;
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.data, std::string(buffer, bytes));
  }

  // Short buffer: the needed size counts the added terminator; with
  // RRF_ZEROONFAILURE the buffer is cleared.
  char small[4];
  std::memset(small, 'x', sizeof small);
  DWORD bytes = sizeof small;
  EXPECT_EQ(ERROR_MORE_DATA,
            RegGetValueW(test.get(), nullptr, L"sz", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, nullptr,
                         small, &bytes));
  EXPECT_EQ(3 * sizeof(wchar_t), bytes);
  EXPECT_EQ(std::string(4, '\0'), std::string(small, 4));
}

TEST(RegistryUsers, CurrentUsersHiveIsReachableThroughItsSid) {
  if (geteuid() != 0) GTEST_SKIP() << "root's hive is S-1-5-18; this checks the root mapping";
  ScopedTestKey test(HKEY_CURRENT_USER);
  ASSERT_EQ(ERROR_SUCCESS, test.status());
  ASSERT_EQ(ERROR_SUCCESS, SetString(test.get(), L"Locale", L"en-US"));
  std::wstring viaUsers = L"S-1-5-18\\" + test.path();
  wchar_t text[16];
  DWORD bytes = sizeof text;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_USERS, viaUsers.c_str(), L"locale", RRF_RT_REG_SZ,
                                        nullptr, text, &bytes));
  EXPECT_EQ(std::wstring(L"en-US"), std::wstring(text));
  // The hive lives in the user's configuration folder.
  EXPECT_TRUE(fs::is_directory(platform::folders::UserConfigFolder(0) / "registry"));

  HKEY key = nullptr;
  for (const wchar_t* bad : {L"S-1-22-1-4294967295", L"S-1-22-1-", L"S-1-22-1-01", L"bogus"}) {
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_USERS, bad, 0, KEY_READ, &key));
  }
  EXPECT_EQ(ERROR_ACCESS_DENIED, SetDword(HKEY_USERS, L"v", 1));
  bool listed = false;
  for (DWORD i = 0;; ++i) {
    wchar_t name[64];
    DWORD chars = 64;
    if (RegEnumKeyExW(HKEY_USERS, i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    listed = listed || std::wstring(name) == L"S-1-5-18";
  }
  EXPECT_TRUE(listed);
}

}  // namespace
