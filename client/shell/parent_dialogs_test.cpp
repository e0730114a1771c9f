// The parent's dialogs' decisions, without a display: what OK does with the
// values the parent typed.
#include <gtest/gtest.h>

#include <vector>

#include "client/shell/block_item_dlg.h"
#include "client/shell/time_extend_dlg.h"
#include "platform/ui/gtk/message_box.h"

namespace client::shell {
namespace {

TEST(TimeExtendDlgTest, DurationsFollowTheListAndDefaultToFiveMinutes) {
  const std::pair<int, std::int32_t> cases[] = {{0, 300}, {1, 600},  {2, 900}, {3, 1800},
                                                {4, 3600}, {-1, 300}, {5, 300}};
  for (const auto& [index, seconds] : cases) EXPECT_EQ(TimeExtendSeconds(index), seconds) << index;
}

// What the fake session saw.
struct TimeExtendLog {
  std::wstring loggedIn = L"ella";
  int status = 0;
  std::int32_t remaining = 4200;
  std::vector<std::wstring> calls;
  std::wstring sentUser, sentAdmin, sentPassword;
  std::int32_t sentSeconds = 0;
  std::uint32_t bank = 0, noteSeconds = 0;
  unsigned boxFlags = 0;
  std::wstring boxText;
};

TimeExtendHost FakeTimeExtendHost(TimeExtendLog& log) {
  TimeExtendHost host;
  host.loggedInUser = [&log] { return log.loggedIn; };
  host.adminUserSetting = [] { return std::wstring(L"parent"); };
  host.accountTimeUsage = [&log] { log.calls.push_back(L"account"); };
  host.extend = [&log](const std::wstring& user, const std::wstring& admin, const std::wstring& password,
                       std::int32_t seconds, std::int32_t& remaining) {
    log.calls.push_back(L"extend");
    log.sentUser = user;
    log.sentAdmin = admin;
    log.sentPassword = password;
    log.sentSeconds = seconds;
    remaining = log.remaining;
    return log.status;
  };
  host.setTimeBank = [&log](std::uint32_t seconds) {
    log.calls.push_back(L"bank");
    log.bank = seconds;
  };
  host.resetTimeWarnings = [&log] { log.calls.push_back(L"warnings"); };
  host.showTimeRemaining = [&log](std::uint32_t seconds) {
    log.calls.push_back(L"note");
    log.noteSeconds = seconds;
  };
  host.messageBox = [&log](const std::wstring& text, unsigned flags) {
    log.calls.push_back(L"box");
    log.boxText = text;
    log.boxFlags = flags;
    return platform::ui::IDOK;
  };
  return host;
}

TEST(TimeExtendDlgTest, OkExtendsAtTheServiceAndTouchesTheLocalBankOnlyForTheSameMember) {
  const struct {
    const char* name;
    std::wstring loggedInAtOk;  // who is logged in when OK is pressed
    int status;
    bool closes;
    std::vector<std::wstring> calls;
  } cases[] = {
      {"same member", L"ella", 0, true, {L"account", L"extend", L"bank", L"warnings", L"note"}},
      {"same member, other case", L"ELLA", 0, true, {L"account", L"extend", L"bank", L"warnings", L"note"}},
      {"member logged out", L"", 0, true, {L"extend"}},
      {"another member now", L"tom", 0, true, {L"extend"}},
      {"service refused", L"ella", 3, false, {L"account", L"extend", L"box"}},
  };
  for (const auto& c : cases) {
    TimeExtendLog log;
    CTimeExtendDlg dialog(FakeTimeExtendHost(log));
    EXPECT_EQ(dialog.UserName(), L"ella");
    EXPECT_EQ(dialog.AdminUser(), L"parent");
    log.loggedIn = c.loggedInAtOk;
    log.status = c.status;
    EXPECT_EQ(dialog.OnOk(L"parent", L"secret", 3), c.closes) << c.name;
    EXPECT_EQ(log.calls, c.calls) << c.name;
    // The extension always goes for the dialog's member.
    EXPECT_EQ(log.sentUser, L"ella") << c.name;
    EXPECT_EQ(log.sentSeconds, 1800) << c.name;
    EXPECT_EQ(log.sentPassword, L"secret") << c.name;
    if (c.closes && !c.loggedInAtOk.empty() && c.loggedInAtOk != L"tom") {
      EXPECT_EQ(log.bank, 4200u) << c.name;
      EXPECT_EQ(log.noteSeconds, 4200u) << c.name;
    }
    if (!c.closes) {
      EXPECT_EQ(log.boxFlags, platform::ui::MB_ICONERROR) << c.name;
    }
  }
}

TEST(BlockItemDlgTest, LongNamesAreShortenedForTheScopeButton) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"", L""},
      {std::wstring(30, L'a'), std::wstring(30, L'a')},
      {std::wstring(27, L'b') + L"cdef", std::wstring(27, L'b') + L"..."},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(ShortUserName(name), shown) << name.size();
}

TEST(BlockItemDlgTest, OkBlocksThroughTheSessionAndTellsWhatTheModeAsks) {
  const struct {
    const char* name;
    int mode;
    bool allUsers;
    bool taken;
    std::vector<std::wstring> calls;
    unsigned boxFlags;
  } cases[] = {
      {"site taken: no box", CBlockItemDlg::Mode_Site, false, true, {L"site:games.example:0"}, 0},
      {"site for all", CBlockItemDlg::Mode_Site, true, true, {L"site:games.example:1"}, 0},
      {"site refused", CBlockItemDlg::Mode_Site, false, false, {L"site:games.example:0", L"box"},
       platform::ui::MB_ICONERROR},
      {"word taken: information box", CBlockItemDlg::Mode_Keyword, false, true, {L"word:games.example:0", L"box"},
       platform::ui::MB_ICONINFORMATION},
      {"word refused", CBlockItemDlg::Mode_Keyword, true, false, {L"word:games.example:1", L"box"},
       platform::ui::MB_ICONERROR},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> calls;
    unsigned boxFlags = 0;
    BlockItemHost host;
    host.userName = [] { return std::wstring(L"ella"); };
    host.addBlockSite = [&](const std::wstring& site, bool global) {
      calls.push_back(L"site:" + site + (global ? L":1" : L":0"));
      return c.taken;
    };
    host.addBlockWord = [&](const std::wstring& word, bool global) {
      calls.push_back(L"word:" + word + (global ? L":1" : L":0"));
      return c.taken;
    };
    host.messageBox = [&](const std::wstring&, unsigned flags) {
      calls.push_back(L"box");
      boxFlags = flags;
      return platform::ui::IDOK;
    };
    CBlockItemDlg dialog(host);
    EXPECT_EQ(dialog.OnOk(c.mode, L"games.example", c.allUsers), c.taken) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(boxFlags, c.boxFlags) << c.name;
  }
}

}  // namespace
}  // namespace client::shell
