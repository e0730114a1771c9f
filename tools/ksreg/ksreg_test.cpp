#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/registry/key_name.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/testing/registry_test_support.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_root.h"
#include "tools/ksreg/key_arg.h"
#include "tools/ksreg/ksreg_commands.h"
#include "tools/ksreg/value_text.h"

namespace {

using platform::registry::RegKey;

struct Result {
  int code = -1;
  std::wstring out;
  std::wstring err;
  std::vector<std::wstring> questions;
};

Result Ksreg(std::vector<std::wstring> args, bool answer = false) {
  Result r;
  ksreg::Io io;
  io.out = [&](const std::wstring& t) { r.out += t; };
  io.err = [&](const std::wstring& t) { r.err += t; };
  io.confirm = [&](const std::wstring& q) {
    r.questions.push_back(q);
    return answer;
  };
  r.code = ksreg::Run(args, io);
  return r;
}

class KsregTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    m_path = L"Software\\KsregTest\\" + std::wstring(name.begin(), name.end());
    // HKLM when this process may write it (root, as in CI), else the user's own hive.
    bool root = geteuid() == 0;
    m_hive = root ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    m_longRoot = root ? L"HKEY_LOCAL_MACHINE\\" : L"HKEY_CURRENT_USER\\";
    m_key = (root ? L"HKLM\\" : L"HKCU\\") + m_path;
    RegDeleteTreeW(m_hive, m_path.c_str());
  }
  void TearDown() override { RegDeleteTreeW(m_hive, m_path.c_str()); }
  HKEY m_hive = nullptr;
  std::wstring m_longRoot;  // the root's long name and a backslash
  std::wstring m_path;
  std::wstring m_key;
};

TEST(KsregKeyArg, AcceptsShortAndLongRootsAndRefusesTheRest) {
  struct Case {
    const wchar_t* text;
    bool ok;
    HKEY root;
    const wchar_t* display;
  };
  const Case cases[] = {
      {L"HKLM\\Software\\Brackwater\\Logging", true, HKEY_LOCAL_MACHINE,
       L"HKEY_LOCAL_MACHINE\\Software\\Brackwater\\Logging"},
      {L"hkey_local_machine\\Software\\", true, HKEY_LOCAL_MACHINE,
       L"HKEY_LOCAL_MACHINE\\Software"},
      {L"HKCU\\Software\\Brackwater\\Settings", true, HKEY_CURRENT_USER,
       L"HKEY_CURRENT_USER\\Software\\Brackwater\\Settings"},
      {L"HKU\\S-1-5-18", true, HKEY_USERS, L"HKEY_USERS\\S-1-5-18"},
      {L"HKLM", true, HKEY_LOCAL_MACHINE, L"HKEY_LOCAL_MACHINE"},
      {L"HKCR\\x", false, nullptr, L""},
      {L"\\\\host\\HKLM\\x", false, nullptr, L""},
      {L"HKLM\\a\\\\b", false, nullptr, L""},
      {L"HKLM\\..\\x", false, nullptr, L""},
      {L"Software\\Brackwater", false, nullptr, L""},
  };
  for (const auto& c : cases) {
    ksreg::KeyArg k;
    EXPECT_EQ(c.ok, ksreg::ParseKeyArg(c.text, k)) << platform::text::WideToUtf8(c.text);
    if (!c.ok) continue;
    EXPECT_EQ(c.root, k.root);
    EXPECT_EQ(std::wstring(c.display), k.Display());
  }
}

TEST(KsregValueText, ParsesDataForEachType) {
  struct Case {
    DWORD type;
    const wchar_t* text;
    bool ok;
    std::string data;
  };
  const DWORD fifteen = 15;
  const DWORD max = 0xFFFFFFFF;
  const ULONGLONG big = 0x123456789ull;
  auto wide = [](const std::wstring& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(wchar_t));
  };
  const Case cases[] = {
      {REG_DWORD, L"15", true, std::string(reinterpret_cast<const char*>(&fifteen), 4)},
      {REG_DWORD, L"0xF", true, std::string(reinterpret_cast<const char*>(&fifteen), 4)},
      {REG_DWORD, L"4294967295", true, std::string(reinterpret_cast<const char*>(&max), 4)},
      {REG_DWORD, L"4294967296", false, ""},
      {REG_DWORD, L"-1", false, ""},
      {REG_DWORD, L"12abc", false, ""},
      {REG_QWORD, L"0x123456789", true, std::string(reinterpret_cast<const char*>(&big), 8)},
      {REG_QWORD, L"18446744073709551616", false, ""},
      {REG_BINARY, L"00fF10", true, std::string("\x00\xff\x10", 3)},
      {REG_BINARY, L"0", false, ""},
      {REG_BINARY, L"zz", false, ""},
      {REG_SZ, L"a b", true, wide(std::wstring(L"a b\0", 4))},
      {REG_MULTI_SZ, L"a\\0b", true, wide(std::wstring(L"a\0b\0\0", 5))},
      {REG_MULTI_SZ, L"", true, wide(std::wstring(L"\0", 1))},
      {REG_MULTI_SZ, L"a\\0\\0b", false, ""},
  };
  for (const auto& c : cases) {
    std::string data;
    std::wstring error;
    EXPECT_EQ(c.ok, ksreg::ParseData(c.type, c.text, L"\\0", data, error))
        << platform::text::WideToUtf8(c.text);
    if (c.ok) {
      EXPECT_EQ(c.data, data) << platform::text::WideToUtf8(c.text);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST_F(KsregTest, AddThenQueryShowsEachTypeAsRegDoes) {
  struct Case {
    std::vector<std::wstring> add;  // after the key
    const wchar_t* line;
  };
  const Case cases[] = {
      {{L"/v", L"LogLevel", L"/t", L"REG_DWORD", L"/d", L"15"},
       L"    LogLevel    REG_DWORD    0xf\n"},
      {{L"/v", L"Dir", L"/d", L"/opt/brackwater"}, L"    Dir    REG_SZ    /opt/brackwater\n"},
      {{L"/ve", L"/d", L"default"}, L"    (Default)    REG_SZ    default\n"},
      {{L"/v", L"Q", L"/t", L"reg_qword", L"/d", L"0x123456789"},
       L"    Q    REG_QWORD    0x123456789\n"},
      {{L"/v", L"Bin", L"/t", L"REG_BINARY", L"/d", L"00ff10"},
       L"    Bin    REG_BINARY    00FF10\n"},
      {{L"/v", L"List", L"/t", L"REG_MULTI_SZ", L"/s", L",", L"/d", L"a,b c"},
       L"    List    REG_MULTI_SZ    a\\0b c\n"},
      {{L"/v", L"E", L"/t", L"REG_EXPAND_SZ", L"/d", L"%HOME%\\x"},
       L"    E    REG_EXPAND_SZ    %HOME%\\x\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> args{L"add", m_key};
    args.insert(args.end(), c.add.begin(), c.add.end());
    Result added = Ksreg(args);
    ASSERT_EQ(0, added.code) << platform::text::WideToUtf8(added.err);
    EXPECT_EQ(L"The operation completed successfully.\n", added.out);
    std::wstring name = c.add[0] == L"/ve" ? L"" : c.add[1];
    Result one = Ksreg(name.empty() ? std::vector<std::wstring>{L"query", m_key, L"/ve"}
                                    : std::vector<std::wstring>{L"query", m_key, L"/v", name});
    ASSERT_EQ(0, one.code);
    EXPECT_EQ(L"\n" + m_longRoot + m_path + L"\n" + c.line + L"\n", one.out);
  }
  Result all = Ksreg({L"query", m_longRoot + m_path});
  EXPECT_NE(std::wstring::npos, all.out.find(L"    LogLevel    REG_DWORD    0xf\n"));
}

TEST_F(KsregTest, QueryListsSubKeysOrRecursesWithS) {
  ASSERT_EQ(0, Ksreg({L"add", m_key + L"\\Logging\\BkwCore", L"/v", L"LogLevel", L"/t", L"REG_DWORD",
                      L"/d", L"1"})
                   .code);
  ASSERT_EQ(0, Ksreg({L"add", m_key + L"\\Settings"}).code);
  std::wstring root = m_longRoot + m_path;
  EXPECT_EQ(L"\n" + root + L"\n\n" + root + L"\\Logging\n" + root + L"\\Settings\n\n",
            Ksreg({L"query", m_key}).out);
  EXPECT_EQ(L"\n" + root + L"\n\n" + root + L"\\Logging\n\n" + root +
                L"\\Logging\\BkwCore\n    LogLevel    REG_DWORD    0x1\n\n" + root +
                L"\\Settings\n\n",
            Ksreg({L"query", m_key, L"/s"}).out);
}

TEST_F(KsregTest, QueryShowsTheOtherValuesWhenOneIsDamaged) {
  for (const wchar_t* name : {L"A", L"B", L"C"}) {
    ASSERT_EQ(0, Ksreg({L"add", m_key, L"/v", name, L"/d", L"text"}).code);
  }
  std::filesystem::path file =
      registry_test::KeyFolderOf(m_path) / platform::registry::ValueEntry(L"B");
  {
    std::fstream damage(file, std::ios::in | std::ios::out | std::ios::binary);
    damage.seekp(static_cast<std::streamoff>(std::filesystem::file_size(file) - 6));
    damage.put('X');
  }
  Result all = Ksreg({L"query", m_key});
  EXPECT_EQ(0, all.code);
  EXPECT_EQ(L"\n" + m_longRoot + m_path + L"\n    A    REG_SZ    text\n    C    REG_SZ    text\n\n",
            all.out);
}

TEST_F(KsregTest, AsksBeforeOverwritingOrDeletingUnlessForced) {
  ASSERT_EQ(0, Ksreg({L"add", m_key, L"/v", L"Dir", L"/d", L"old"}).code);
  Result declined = Ksreg({L"add", m_key, L"/v", L"Dir", L"/d", L"new"}, false);
  EXPECT_EQ(1, declined.code);
  EXPECT_EQ(std::vector<std::wstring>{L"Value Dir exists, overwrite(Yes/No)? "},
            declined.questions);
  RegKey key;
  std::wstring dir;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(m_hive, m_path));
  ASSERT_EQ(ERROR_SUCCESS, key.QueryString(L"Dir", dir));
  EXPECT_EQ(L"old", dir);
  Result forced = Ksreg({L"add", m_key, L"/v", L"Dir", L"/d", L"new", L"/f"});
  EXPECT_EQ(0, forced.code);
  EXPECT_TRUE(forced.questions.empty());
  ASSERT_EQ(ERROR_SUCCESS, key.QueryString(L"Dir", dir));
  EXPECT_EQ(L"new", dir);

  EXPECT_EQ(1, Ksreg({L"delete", m_key}, false).code);
  EXPECT_EQ(0, Ksreg({L"delete", m_key, L"/v", L"dir"}, true).code);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.QueryString(L"Dir", dir));
  ASSERT_EQ(0, Ksreg({L"add", m_key, L"/v", L"A", L"/d", L"1"}).code);
  ASSERT_EQ(0, Ksreg({L"add", m_key, L"/ve", L"/d", L"2"}).code);
  ASSERT_EQ(0, Ksreg({L"add", m_key + L"\\Sub"}).code);
  EXPECT_EQ(0, Ksreg({L"delete", m_key, L"/va", L"/f"}).code);
  std::vector<std::wstring> names;
  ASSERT_EQ(ERROR_SUCCESS, key.EnumValueNames(names));
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(ERROR_SUCCESS, key.EnumSubKeys(names));
  EXPECT_EQ(std::vector<std::wstring>{L"Sub"}, names);
  key.Close();
  EXPECT_EQ(0, Ksreg({L"delete", m_key, L"/f"}).code);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(m_hive, m_path));
}

TEST_F(KsregTest, BadInputGivesAClearErrorAndExitCodeOne) {
  struct Case {
    std::vector<std::wstring> args;
    const wchar_t* message;
  };
  const Case cases[] = {
      {{}, L"Usage:"},
      {{L"frobnicate"}, L"Unknown command"},
      {{L"query"}, L"query takes one key"},
      {{L"query", L"HKXX\\Software"}, L"Invalid key name"},
      {{L"query", L"HKLM\\Software\\KsregTest\\Nowhere"}, L"unable to find"},
      {{L"add", L"HKLM\\x", L"/v", L"n", L"/t", L"REG_FOO"}, L"Invalid type"},
      {{L"add", L"HKLM\\x", L"/v", L"n", L"/t", L"REG_DWORD", L"/d", L"ten"},
       L"Invalid REG_DWORD data"},
      {{L"add", L"HKLM\\x", L"/d", L"1"}, L"need /v or /ve"},
      {{L"add", L"HKLM\\x", L"/v"}, L"lacks its value"},
      {{L"add", L"HKLM\\x", L"/z"}, L"Unknown or misplaced option /z"},
      {{L"delete", L"HKLM", L"/f"}, L"root key cannot be deleted"},
      {{L"delete", L"HKLM\\x", L"/v", L"a", L"/va"}, L"only one of"},
      {{L"export", L"HKLM\\Software"}, L"key and a file name"},
  };
  for (const auto& c : cases) {
    Result r = Ksreg(c.args);
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::wstring::npos, r.err.find(c.message)) << platform::text::WideToUtf8(r.err);
  }
  Result help = Ksreg({L"/?"});
  EXPECT_EQ(0, help.code);
  EXPECT_NE(std::wstring::npos, help.out.find(L"ksreg export"));
}

TEST_F(KsregTest, ExportWritesRegFileText) {
  ASSERT_EQ(0, Ksreg({L"add", m_key, L"/ve", L"/d", L"say \"hi\" \\ bye"}).code);
  ASSERT_EQ(0, Ksreg({L"add", m_key, L"/v", L"LogLevel", L"/t", L"REG_DWORD", L"/d", L"15"}).code);
  ASSERT_EQ(0, Ksreg({L"add", m_key, L"/v", L"Bin", L"/t", L"REG_BINARY", L"/d", L"0aff"}).code);
  ASSERT_EQ(0, Ksreg({L"add", m_key, L"/v", L"E", L"/t", L"REG_EXPAND_SZ", L"/d", L"%A%"}).code);
  ASSERT_EQ(0, Ksreg({L"add", m_key, L"/v", L"Tab", L"/d", L"a\tb"}).code);
  ASSERT_EQ(0,
            Ksreg({L"add", m_key + L"\\Sub", L"/v", L"Q", L"/t", L"REG_QWORD", L"/d", L"1"}).code);
  std::filesystem::path file = testkit::MakeTempDir("ksreg") / "out.reg";
  Result r = Ksreg({L"export", m_key, platform::text::Utf8ToWide(file.string())});
  ASSERT_EQ(0, r.code) << platform::text::WideToUtf8(r.err);
  std::ifstream in(file, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  std::string root = platform::text::WideToUtf8(m_longRoot + m_path);
  EXPECT_EQ(
      "Windows Registry Editor Version 5.00\n\n"
      "[" +
          root +
          "]\n"
          "@=\"say \\\"hi\\\" \\\\ bye\"\n"
          "\"Bin\"=hex:0a,ff\n"
          "\"E\"=hex(2):25,00,41,00,25,00,00,00\n"
          "\"LogLevel\"=dword:0000000f\n"
          "\"Tab\"=hex(1):61,00,09,00,62,00,00,00\n\n"
          "[" +
          root +
          "\\Sub]\n"
          "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n\n",
      text);
  // An existing file is kept unless the user agrees or /y is given.
  EXPECT_EQ(1, Ksreg({L"export", m_key, platform::text::Utf8ToWide(file.string())}, false).code);
  EXPECT_EQ(0, Ksreg({L"export", m_key, platform::text::Utf8ToWide(file.string()), L"/y"}).code);
}

}  // namespace
