#include "platform/nrvfire/engine/engine_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/nrvfire/engine/engine.h"
#include "platform/nrvfire/engine/journal.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_root.h"

namespace platform::nrvfire {
namespace {

class EngineOptionsTest : public ::testing::Test {
 protected:
  void TearDown() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater"); }

  void SetText(const std::wstring& text) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kTestingKey, kJournalValue, REG_SZ, text.c_str(),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  void SetWait(DWORD ms, DWORD type = REG_DWORD) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kTestingKey, kDecisionWaitValue, type, &ms, sizeof ms),
              ERROR_SUCCESS);
  }
};

TEST_F(EngineOptionsTest, TheTestingKeySwitchesTheJournalOnAndBoundsTheWait) {
  EngineOptions options = ReadEngineOptionsFromRegistry();
  EXPECT_FALSE(options.journal);
  EXPECT_EQ(options.decisionWait, kDefaultDecisionWait);

  const std::string file = (testkit::MakeTempDir("journal") / "fw.log").string();
  struct Case {
    std::wstring journal;
    bool on;
  };
  for (const Case& c : {Case{platform::text::Utf8ToWide(file), true}, Case{L"relative/fw.log", false},
                        Case{L"", false}}) {
    SetText(c.journal);
    options = ReadEngineOptionsFromRegistry();
    EXPECT_EQ(options.journal, c.on);
    EXPECT_EQ(options.journalFile.string(), c.on ? file : "");
  }

  struct Wait {
    DWORD value;
    DWORD type;
    long long expectedMs;
  };
  for (const Wait& w : {Wait{50, REG_DWORD, 50}, Wait{0, REG_DWORD, 30000}, Wait{600000, REG_DWORD, 600000},
                        Wait{600001, REG_DWORD, 30000}, Wait{50, REG_BINARY, 30000}}) {
    SetWait(w.value, w.type);
    EXPECT_EQ(ReadEngineOptionsFromRegistry().decisionWait.count(), w.expectedMs) << w.value;
  }
}

TEST(Journal, AppendsEveryLineToItsFileAndKeepsTheNewestInMemory) {
  const auto file = testkit::MakeTempDir("journal") / "fw.log";
  {
    EngineOptions options;
    options.journal = true;
    options.journalFile = file;
    Engine engine(options);
    auto* factory = engine.CreateFactory();
    NrvFire::IPyrolithControl* control = nullptr;
    ASSERT_EQ(factory->RegisterPointProduct(&control, GUID{1, 2, 3, {4}}, GUID{5, 6, 7, {8}}), 0);
    control->Release();
    factory->Release();
  }
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text,
            "register-point-product id={00000005-0006-0007-0800-000000000000} "
            "class={00000001-0002-0003-0400-000000000000} status=0\n"
            "unregister id={00000005-0006-0007-0800-000000000000} point-product status=0\n");

  Journal memory(std::filesystem::path{});
  for (std::size_t i = 0; i < Journal::kMaxMemoryLines + 2; ++i) memory.Write(std::to_string(i));
  const auto lines = memory.Lines();
  ASSERT_EQ(lines.size(), Journal::kMaxMemoryLines);
  EXPECT_EQ(lines.front(), "2");
  Journal off;
  off.Write("x");
  EXPECT_TRUE(off.Lines().empty());
}

TEST(Journal, QuotesValuesThatWouldSplitALine) {
  struct Case {
    std::string_view text;
    const char* written;
  };
  for (const Case& c : {Case{"plain", "plain"}, Case{"", "\"\""}, Case{"two words", "\"two words\""},
                        Case{"a\"b\\c", "\"a\\\"b\\\\c\""}, Case{"GET /\r\n", "\"GET /\\r\\n\""},
                        Case{std::string_view("\0\xff", 2), "\"\\x00\\xFF\""}}) {
    EXPECT_EQ(JournalValue(c.text), c.written);
  }
}

}  // namespace
}  // namespace platform::nrvfire
