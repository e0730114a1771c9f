#include "client/shell/program_picker.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/testkit/utc_time_zone.h"

namespace client::shell {
namespace {

constexpr std::int64_t kMar2Noon = 1772452800;  // Monday 2 March 2026, 12:00 UTC
constexpr std::int64_t kDay = 86400;

std::wstring Line(const std::wstring& title, const std::wstring& path, std::int64_t time) {
  return title + L'\u00FF' + path + L'\u00FF' + std::to_wstring(time);
}

class ProgramPickerTest : public ::testing::Test {
 protected:
  testkit::UtcTimeZone m_utc;
};

TEST_F(ProgramPickerTest, HistoryIsListedByDayThenTitleDescendingWithoutUnrealLines) {
  const std::vector<std::wstring> lines = {
      Line(L"Zebra Game", L"/usr/games/zebra", kMar2Noon + kDay),
      Line(L"alpha chat", L"/usr/bin/alpha", kMar2Noon),
      Line(L"Beta Browser", L"/usr/bin/beta", kMar2Noon + 3600),
      Line(L"No Path", L"", kMar2Noon),
      Line(L"Far Future", L"/usr/bin/future", kHistoryTimeEnd),
      Line(L"Windows Tool", L"C:\\Program Files\\Tool\\tool.exe", kMar2Noon + kDay - 7200),
  };
  const auto rows = ProgramHistoryRows(lines);
  std::vector<std::wstring> titles, files;
  for (const auto& row : rows) {
    titles.push_back(row.title);
    files.push_back(row.fileName);
  }
  EXPECT_EQ(titles, (std::vector<std::wstring>{L"Beta Browser", L"alpha chat", L"Zebra Game", L"Windows Tool"}));
  EXPECT_EQ(files, (std::vector<std::wstring>{L"beta", L"alpha", L"zebra", L"tool.exe"}));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].date, L"Mar. 02, 2026");
}

TEST_F(ProgramPickerTest, ARefusalIsShownFromItsFirstBlank) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"12 The program is already blocked.", L" The program is already blocked."},
      {L"Refused", L"Refused"},
      {L"", L""},
  };
  for (const auto& [field, shown] : cases) EXPECT_EQ(BlockRefusalText(field), shown);
}

TEST_F(ProgramPickerTest, NobodyLoggedInEndsWithTheNoticeAndNoBlock) {
  std::vector<std::wstring> calls;
  ProgramPickerHost host;
  host.isLoggedIn = [] { return false; };
  host.addBlockedProgram = [&](const std::wstring&, const std::wstring&, std::wstring&) {
    calls.push_back(L"block");
    return 0;
  };
  host.messageBox = [&](const std::wstring&, unsigned) {
    calls.push_back(L"box");
    return 1;
  };
  CProgramPicker(host).Run();
  EXPECT_EQ(calls, (std::vector<std::wstring>{L"box"}));
}

TEST_F(ProgramPickerTest, ABlockTakenLogsInAgainAndARefusalIsShown) {
  for (int status : {0, 5}) {
    std::vector<std::wstring> calls;
    ProgramPickerHost host;
    host.addBlockedProgram = [&](const std::wstring& name, const std::wstring& title, std::wstring& reply) {
      calls.push_back(L"block " + name + L" " + title);
      reply = L"|response|7 Not allowed today<BR>";
      return status;
    };
    host.autoLogin = [&] { calls.push_back(L"login"); };
    host.messageBox = [&](const std::wstring& text, unsigned) {
      calls.push_back(L"box" + text);
      return 1;
    };
    CProgramPicker(host).SendBlock(L"zebra", L"Zebra Game");
    const std::vector<std::wstring> expected =
        status == 0 ? std::vector<std::wstring>{L"block zebra Zebra Game", L"login"}
                    : std::vector<std::wstring>{L"block zebra Zebra Game", L"box Not allowed today"};
    EXPECT_EQ(calls, expected);
  }
}

}  // namespace
}  // namespace client::shell
