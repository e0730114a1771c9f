#include "platform/nrvfire/engine/engine_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/nrvfire/engine/engine.h"
#include "platform/folders/known_folders.h"
#include "platform/nrvfire/engine/journal.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_hooks_file.h"
#include "tests/testkit/test_root.h"

namespace platform::nrvfire {
namespace {

using Hooks = std::map<std::string, std::string, std::less<>>;

TEST(EngineOptionsTest, TheJournalHookSwitchesTheJournalOnAndTheWaitIsBounded) {
  EngineOptions options = EngineOptionsFromHooks({});
  EXPECT_FALSE(options.journal);
  EXPECT_EQ(options.decisionWait, kDefaultDecisionWait);

  const std::string file = (testkit::MakeTempDir("journal") / "fw.log").string();
  struct Case {
    std::string journal;
    bool on;
  };
  for (const Case& c : {Case{file, true}, Case{"relative/fw.log", false}, Case{"", false}}) {
    options = EngineOptionsFromHooks({{kJournalValue, c.journal}});
    EXPECT_EQ(options.journal, c.on);
    EXPECT_EQ(options.journalFile.string(), c.on ? file : "");
  }

  struct Wait {
    std::string value;
    long long expectedMs;
  };
  for (const Wait& w : {Wait{"50", 50}, Wait{"0", 30000}, Wait{"600000", 600000}, Wait{"600001", 30000},
                        Wait{"50ms", 30000}, Wait{"", 30000}}) {
    EXPECT_EQ(EngineOptionsFromHooks({{kDecisionWaitValue, w.value}}).decisionWait.count(), w.expectedMs) << w.value;
  }
}

TEST(EngineOptionsTest, InterceptionIsOffUnderATestRootUntilSwitchedOn) {
  ASSERT_FALSE(platform::folders::Root().empty());
  EngineOptions options = EngineOptionsFromHooks({});
  EXPECT_FALSE(options.interception.enabled);
  EXPECT_TRUE(options.interception.filteredUids.empty());
  EXPECT_EQ(options.interception.relayPort, 0);
  EXPECT_EQ(options.interception.loginDefs, platform::folders::UnderRoot("/etc/login.defs"));
  EXPECT_TRUE(options.problems.empty());

  options = EngineOptionsFromHooks(
      {{kInterceptionValue, "1"}, {kRelayPortValue, "4711"}, {kFilteredUidsValue, "1001, 1002 1003"}});
  EXPECT_TRUE(options.interception.enabled);
  EXPECT_EQ(options.interception.relayPort, 4711);
  EXPECT_EQ(options.interception.filteredUids, (std::vector<std::uint32_t>{1001, 1002, 1003}));
  EXPECT_TRUE(options.problems.empty());

  EXPECT_FALSE(EngineOptionsFromHooks({{kInterceptionValue, "0"}}).interception.enabled);
}

TEST(EngineOptionsTest, InvalidInterceptionValuesAreReportedAndTakeTheirDefaults) {
  EngineOptions options = EngineOptionsFromHooks(
      {{kInterceptionValue, "2"}, {kRelayPortValue, "70000"}, {kFilteredUidsValue, "1001;1002"}});
  EXPECT_FALSE(options.interception.enabled);
  EXPECT_EQ(options.interception.relayPort, 0);
  // Filtering every ordinary user rather than fewer.
  EXPECT_TRUE(options.interception.filteredUids.empty());
  ASSERT_EQ(options.problems.size(), 3u);
  EXPECT_NE(options.problems[0].find("FirewallInterception"), std::string::npos);
  EXPECT_NE(options.problems[1].find("FirewallFilteredUids"), std::string::npos);
  EXPECT_NE(options.problems[2].find("FirewallRelayPort"), std::string::npos);
}

// The machine key can be asked for through the core's request pipe, so the
// engine never takes its options from there: a Testing value in the
// registry filters nobody out; only root's hooks file counts.
TEST(EngineOptionsTest, TheRegistryIsNeverReadOnlyRootsHooksFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the hooks file";
  const std::wstring uids = L"0";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Testing", L"FirewallFilteredUids", REG_SZ,
                            uids.c_str(), static_cast<DWORD>((uids.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  EXPECT_TRUE(ReadEngineOptionsFromTestHooks().interception.filteredUids.empty());
  testkit::SetTestHook(kFilteredUidsValue, "1001");
  EXPECT_EQ(ReadEngineOptionsFromTestHooks().interception.filteredUids, (std::vector<std::uint32_t>{1001}));
  testkit::ClearTestHooks();
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater");
}

TEST(UidList, ReadsNumbersSeparatedByCommasOrBlanks) {
  using Uids = std::vector<std::uint32_t>;
  struct Case {
    std::wstring_view text;
    bool ok;
    Uids uids;
  };
  for (const Case& c : {Case{L"", true, {}}, Case{L"  ", true, {}}, Case{L"1000", true, {1000}},
                        Case{L"1000,1001", true, {1000, 1001}}, Case{L" 1000 ,\t1001  1002 ", true, {1000, 1001, 1002}},
                        Case{L"4294967294", true, {4294967294u}}, Case{L"4294967295", false, {}},
                        Case{L"99999999999999999999", false, {}}, Case{L"1000,,1001", false, {}},
                        Case{L",1000", false, {}}, Case{L"1000,", false, {}}, Case{L"1000a", false, {}},
                        Case{L"-1", false, {}}, Case{L"0x3e8", false, {}}, Case{L"1000;1001", false, {}}}) {
    Uids uids = {7};
    EXPECT_EQ(ParseUidList(c.text, &uids), c.ok) << platform::text::WideToUtf8(std::wstring(c.text));
    EXPECT_EQ(uids, c.ok ? c.uids : Uids{7}) << platform::text::WideToUtf8(std::wstring(c.text));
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
