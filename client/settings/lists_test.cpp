#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/server/testing/server_test_support.h"
#include "client/settings/data_file_check.h"
#include "client/settings/email_control.h"
#include "client/settings/keyword_settings.h"
#include "client/settings/override_files.h"
#include "client/settings/program_control.h"
#include "client/settings/testing/settings_test_support.h"

namespace client::settings {
namespace {

using Texts = std::vector<std::wstring>;

class ListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::testing::ClearProductKeys();
    testing::WriteAllDataFiles();
  }
};

TEST_F(ListsTest, OverrideSectionsByProfile) {
  // Mark user.prefs as the delivered one.
  StoreDataFileCheck(L"", GetUserPrefsPath(), L"OverrideCheck");
  ASSERT_TRUE(IsUserPrefsFileCurrent());
  const struct {
    const wchar_t* user;
    Texts allowPerUser, allowGlobal, deny;
  } cases[] = {
      {L"anna", {L"anna.example", L"a.example,with,commas"}, {L"everyone.example"}, {}},
      {L"*",
       {L"anna.example", L"ben.example", L"a.example,with,commas", L"nocomma"},
       {L"everyone.example"},
       {}},
  };
  for (const auto& c : cases) {
    SitePatternTexts allow, deny;
    deny.Add(L"left over", false);
    ReadUserAllowList(c.user, allow);
    ReadUserDenyList(c.user, deny);
    EXPECT_EQ(allow.PerUser(), c.allowPerUser) << c.user;
    EXPECT_EQ(allow.Global(), c.allowGlobal) << c.user;
    EXPECT_EQ(deny.PerUser(), c.deny) << c.user << ": an empty line ends the section at once";
  }
  ASSERT_TRUE(WriteDataFileText(GetGlobalPrefsPath(), L"[globsoallows]\nkids.example\n*,odd.example\n", true));
  SitePatternTexts global;
  ReadGlobalAllowList(global);
  EXPECT_EQ(global.Global(), (Texts{L"kids.example", L"*,odd.example"})) << "whole lines, all global";
  EXPECT_TRUE(global.PerUser().empty());

  // A file changed after its delivery is no longer the delivered one.
  ASSERT_TRUE(WriteDataFileText(GetUserPrefsPath(), std::wstring(testing::kUserPrefs) + L"x", false));
  EXPECT_FALSE(IsUserPrefsFileCurrent());
}

TEST_F(ListsTest, ProgramChecksByProfile) {
  const ProgramControlSettings anna(L"anna", true);
  const ProgramControlSettings all;
  const ProgramControlSettings off(L"anna", false);
  EXPECT_EQ(all.NumberOfUsers(), 3);
  const struct {
    const char* name;
    const ProgramControlSettings& profile;
    std::wstring program;
    int answer;
    std::wstring note;
  } cases[] = {
      {"own app line", anna, L"80,GAME.exe", 0, L"anna's game"},
      {"a '*' app line is the default profile's to block", anna, L"80,all.exe", 1, L"all.exe"},
      {"default profile blocks '*' apps", all, L"80,all.exe", 0, L"for all"},
      {"two of three users", all, L"80,game.exe", 2, L"ben's game"},
      {"all three users", all, L"80,chat.exe", 0, L"annas chat"},
      {"'*' port line counts for a user", anna, L"25,mailer.exe", 0, L"smtp"},
      {"someone else's port", anna, L"6667,irc.exe", 1, L"irc.exe"},
      {"default profile, one user's port", all, L"6667,irc.exe", 2, L"irc"},
      {"no comma: the whole text is the program, port 0", anna, L"game.exe", 0, L"anna's game"},
      {"control off", off, L"80,game.exe", 1, L""},
  };
  for (const auto& c : cases) {
    std::wstring note;
    EXPECT_EQ(c.profile.CheckProgram(c.program, note), c.answer) << c.name;
    EXPECT_EQ(note, c.note) << c.name;
  }
  std::wstring kept = L"set before";
  EXPECT_EQ(anna.CheckProgram(L"80,fine.exe", kept), 1);
  EXPECT_EQ(kept, L"set before") << "an allowed program leaves a set note alone";
}

TEST_F(ListsTest, ProtocolChecksAndPacketRules) {
  const ProgramControlSettings anna(L"anna", true);
  const ProgramControlSettings all;
  const struct {
    const char* name;
    const ProgramControlSettings& profile;
    int number;
    int answer;
    std::wstring protocolName;
  } cases[] = {
      {"own protocol", anna, 47, 0, L"GRE"},
      {"someone else's", anna, 50, 1, L""},
      {"default profile, one user of three", all, 50, 2, L"ESP"},
      {"unlisted", all, 99, 1, L""},
  };
  for (const auto& c : cases) {
    std::wstring name;
    EXPECT_EQ(c.profile.CheckProtocol(c.number, name), c.answer) << c.name;
    EXPECT_EQ(name, c.protocolName) << c.name;
  }
  EXPECT_EQ(anna.GetPacketRules(), L"2 47 1 2 3 47 4 5 ");
  EXPECT_EQ(all.GetPacketRules(), L"3 47 1 2 3 47 4 5 50 9 ");
  EXPECT_EQ(ProgramControlSettings(L"anna", false).GetPacketRules(), L"0 ");
  EXPECT_EQ(anna.GetPacketWatchList(), L"2 1 7 8 2 9 ");
  EXPECT_EQ(ProtocolNameForId(12), L"Unknown");
}

TEST_F(ListsTest, EmailChecksByProfile) {
  const EmailControlSettings anna(L"anna", true);
  const EmailControlSettings ben(L"BEN", true);
  const EmailControlSettings all;
  const struct {
    const char* name;
    const EmailControlSettings& profile;
    std::wstring address;
    int own, allowed;
  } cases[] = {
      {"own account, any case", anna, L"ANNA@mail.example", 1, 0},
      {"own account's local part", anna, L"anna", 1, 0},
      {"a '*' account is read but is not anna's own", anna, L"shared@mail.example", 0, 0},
      {"approved address in a display form", anna, L"Grandma <GRANDMA@family.example>", 0, 1},
      {"approved domain", anna, L"teacher@school.example", 0, 1},
      {"longer domain", anna, L"kid@myschool.example", 0, 0},
      {"approved address followed by more text", anna, L"grandma@family.example.attacker.net", 0, 0},
      {"approved domain as a prefix of another", anna, L"x@school.example.evil", 0, 0},
      {"the empty entry approves no one", anna, L"stranger@else.example", 0, 0},
      {"empty address", anna, L"", 0, 0},
      {"someone else's entry", ben, L"*", 0, 1},
      {"default profile is undecided", all, L"grandma@family.example", 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.profile.IsOwnAccount(c.address), c.own) << c.name;
    EXPECT_EQ(c.profile.IsAllowedCorrespondent(c.address), c.allowed) << c.name;
  }
  EXPECT_EQ(anna.GetState(), 0);
  EXPECT_EQ(all.GetState(), 2);
  EXPECT_EQ(EmailControlSettings(L"anna", false).GetState(), 1);
  EXPECT_EQ(anna.GetClientList(), L"thunderbird.exe\u00FFmutt\u00FF");
  std::filesystem::remove(GetEmailControlPath());
  EXPECT_EQ(anna.GetClientList(), L"");
}

TEST_F(ListsTest, KeywordListsByProfile) {
  KeywordSwitches on;
  on.privacySex = on.privacyProfanity = true;
  const KeywordSettings anna(L"anna", on);
  const KeywordSettings all;
  EXPECT_EQ(anna.JoinBadWords(), L"poker\u00FFcasino\u00FFDarn\u00FFSexWord\u00FF");
  EXPECT_EQ(all.JoinBadWords(), L"poker\u00FFcasino\u00FFdice\u00FFDarn\u00FFSexWord\u00FF");
  EXPECT_EQ(anna.JoinPrivacyData(),
            L"secret\u00FD3\u00FFstreet 1\u00FD5\u00FFDarn\u00FFSexWord\u00FF");
  EXPECT_EQ(all.JoinPrivacyData(), L"secret\u00FD3\u00FFother\u00FD4\u00FFstreet 1\u00FD5\u00FF");

  const struct {
    const char* name;
    const KeywordSettings& profile;
    std::wstring word;
    bool bad, matches;
  } cases[] = {
      {"own custom keyword", anna, L"POKER", true, true},
      {"a '*' keyword is only the default profile's", anna, L"casino", false, false},
      {"the default profile's own", all, L"Casino", true, true},
      {"dictionary word, case ignored", anna, L"darn", true, false},
      {"video keyword contained", anna, L"Watch FIGHT CLUB now", false, true},
      {"empty word", anna, L"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.profile.IsBadWord(c.word), c.bad) << c.name;
    EXPECT_EQ(c.profile.MatchText(c.word), c.matches) << c.name;
  }

  // A custom keyword line with nothing after the comma is found in any text.
  ASSERT_TRUE(WriteDataFileText(GetKeywordsPath(), L"[custom-keywords]\nanna,\n\n", true));
  EXPECT_TRUE(KeywordSettings(L"anna", on).MatchText(L"anything"));

  // Switches off and no custom keywords or private data: empty lists.
  ASSERT_TRUE(WriteDataFileText(GetKeywordsPath(), L"[privacy-data]\n\n", true));
  const KeywordSettings quiet(L"anna", KeywordSwitches{false, false, false, false});
  EXPECT_EQ(quiet.JoinBadWords(), L"");
  EXPECT_EQ(quiet.JoinPrivacyData(), L"");
  EXPECT_FALSE(quiet.IsBadWord(L"darn"));
}

}  // namespace
}  // namespace client::settings
