#include "client/requests/extended_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/requests/testing/fake_extended_services.h"

namespace client::requests {
namespace {

using testing::FakeExtendedServices;

std::wstring Joined(const std::vector<std::wstring>& calls) {
  std::wstring text;
  for (const std::wstring& call : calls) text += (text.empty() ? L"" : L";") + call;
  return text;
}

struct CommandCase {
  std::wstring body;
  bool yes;  // how the services answer questions and orders
  std::wstring reply;
  std::wstring calls;
};

// Every command of the table, with the reply word it answers and what it
// asks of the session and the application.
const CommandCase kCommandCases[] = {
    {L"PX:curuser", false, L"PX:*", L""},
    {L"PX:curuserlogallow", true, L"PX:Y", L"logviewallowed"},
    {L"PX:curuserlogallow", false, L"PX:N", L"logviewallowed"},
    {L"PX:categorizessl", true, L"PX:Y", L"categorizessl"},
    {L"PX:login", false, L"PX:no", L"clearlastloginaction;ensureloggedin"},
    {L"PX:metrologin a\u00FFb\u00FFtrue", false, L"PX:N",
     L"pendinglogin a|b|true;metrologinmessage;pendinglogin ||false"},
    {L"PX:supportsmetromode", false, L"PX:N", L"supportsmetro"},
    {L"PX:isinmetromode", true, L"PX:Y", L"inmetro"},
    {L"PX:showtoast 0", false, L"PX:ok", L"note Kinshield|775:Kinshield"},
    {L"PX:showtoast", false, L"PX:ok", L"note Kinshield|775:Kinshield"},  // no digit reads as 0
    {L"PX:showtoast x", false, L"PX:ok", L"note Kinshield|775:Kinshield"},
    {L"PX:showtoast 1", false, L"PX:fail", L""},
    {L"PX:forcelogout", false, L"PX:ok", L"logout"},
    {L"PX:forcelogoutsecure", false, L"PX:ok", L"logoutandforget"},
    {L"PX:nownd", false, L"PX:ok", L"hideallwindows"},
    {L"PX:getclientstate", false, L"65539", L""},
    {L"PX:queryautologin", true, L"PX:Y", L"saveloginon"},
    {L"PX:adminwnd", false, L"PX:ok", L"admin"},
    {L"PX:adminwndlogin", false, L"PX:fail", L""},
    {L"PX:logview", false, L"PX:ok", L"logviewer"},
    {L"PX:popupflag", true, L"PX:pflag=Y", L"popupblocker"},
    {L"PX:popupflag", false, L"PX:pflag=N", L"popupblocker"},
    {L"PX:fetchemailclients", false, L"PX:list L1", L"emailclients"},
    {L"PX:fetchbadwords", false, L"L1", L"badwords"},
    {L"PX:fetchprivacydata", false, L"L1", L"privacydata"},
    {L"PX:notifysslblock 1.2.3.4", false, L"PX:ok", L"note Kinshield|600:KS"},
    {L"PX:checkbadword poker", true, L"PX:word=Y", L"isbadword poker"},
    {L"PX:checkbadword poker", false, L"PX:word=N", L"isbadword poker"},
    {L"PX:blocksite games.example", true, L"PX:ok", L"blocksite games.example"},
    {L"PX:blocksite games.example", false, L"PX:fail", L"blocksite games.example"},
    {L"PX:blocksite", true, L"PX:ok", L"blocksite "},  // a prefix match with an empty site
    {L"PX:blockglob games.example", true, L"PX:ok", L"blockglob games.example"},
    {L"PX:allowsite parent~~secret~~school.example", true, L"PX:ok", L"allowsite school.example|parent|secret"},
    {L"PX:allowglob parent~~secret~~a~~b", false, L"PX:fail", L"allowglob a~~b|parent|secret"},
    {L"PX:appblock", false, L"PX:ok", L"pickprogram"},
    {L"PX:wordblock", false, L"PX:ok", L"blockkeyword"},
    {L"PX:timecheck", false, L"PX:ok", L"timeremaining"},
    {L"PX:timeextend", false, L"PX:ok", L"timeextend"},
    {L"PX:checkforupdates", false, L"PX:ok", L"checkforupdates"},
    {L"PX:packetrules", false, L"L1", L"packetrules"},
    {L"PX:packetwatch", false, L"L1", L"packetwatch"},
    {L"PX:defwatch", false, L"PX:req 0", L"watch PX:defwatch|"},
    {L"PX:monitordata 7 I 0 2 65 66", false, L"PX:req 0", L"watch PX:monitordata|7 I 0 2 65 66"},
    {L"PX:sessionclose 7", false, L"PX:req 0", L"watch PX:sessionclose|7"},
    {L"PX:logbadword poker\u0001http://a.example/", false, L"PX:ok", L"usagelog"},
    {L"PX:loggoodword poker\u0001http://a.example/", false, L"PX:ok", L"usagelog"},
    {L"PX:logbadword poker", false, L"PX:malformed", L""},
    {L"PX:logpostdata http://a.example/\u0001ssn\u0001data", false, L"PX:ok", L"usagelog"},
    {L"PX:logpostdata http://a.example/\u0001ssn", false, L"PX:malformed", L""},
    {L"PX:logim 0i12:00\u0001bob\u0001hi", false, L"PX:ok", L"usagelog"},
    {L"PX:logim 0i12:00\u0001bob", false, L"PX:malformed", L""},
    {L"PX:fetchsearchterms", false, L"none", L"searchterms"},
    {L"PX:checkforsslsearch www.google.com:443", false, L"PX:N", L"certificate www.google.com"},
    // Nothing matches.
    {L"PX:nothing", true, L"PX:req-unknown", L""},
    {L"PX:login now", true, L"PX:req-unknown", L""},  // an exact command with more text
    {L"PX:curuser ", true, L"PX:req-unknown", L""},
    {L"px:curuser", true, L"PX:req-unknown", L""},  // letter case counts
    {L"PX:", true, L"PX:req-unknown", L""},
};

TEST(ExtendedCommandsTest, EveryCommandAnswersItsReplyWord) {
  for (const CommandCase& c : kCommandCases) {
    FakeExtendedServices services;
    services.yes = c.yes;
    services.list = L"L1";
    EXPECT_EQ(ProcessExtended(c.body, services), c.reply) << c.body;
    EXPECT_EQ(Joined(services.calls), c.calls) << c.body;
  }
}

TEST(ExtendedCommandsTest, EveryBodyAnswersOkAndDoesNothingWhileFilteringIsDisabled) {
  for (const CommandCase& c : kCommandCases) {
    FakeExtendedServices services;
    services.disabled = true;
    services.yes = c.yes;
    EXPECT_EQ(ProcessExtended(c.body, services), L"PX:ok") << c.body;
    EXPECT_TRUE(services.calls.empty()) << c.body;
    EXPECT_TRUE(services.records.empty()) << c.body;
  }
}

TEST(ExtendedCommandsTest, CurrentUserIsTheSessionsName) {
  FakeExtendedServices services;
  services.user = L"alice";
  EXPECT_EQ(ProcessExtended(L"PX:curuser", services), L"PX:alice");
}

TEST(ExtendedCommandsTest, LoginFollowsTheApplicationsState) {
  const struct {
    const char* name;
    bool markedLoggedOut, loggedIn, loginSucceeds;
    std::wstring reply, calls;
  } cases[] = {
      {"marked logged out", true, false, true, L"PX:no", L""},
      {"logs in on demand", false, false, true, L"PX:ok", L"clearlastloginaction;ensureloggedin"},
      {"login fails", false, false, false, L"PX:no", L"clearlastloginaction;ensureloggedin"},
      {"already in: login window", false, true, false, L"PX:ok", L"clearlastloginaction;logindialog"},
  };
  for (const auto& c : cases) {
    FakeExtendedServices services;
    services.markedLoggedOut = c.markedLoggedOut;
    services.loggedIn = c.loggedIn;
    if (c.loggedIn) services.clientState = kClientStateLoggedIn;
    services.loginSucceeds = c.loginSucceeds;
    EXPECT_EQ(ProcessExtended(L"PX:login", services), c.reply) << c.name;
    EXPECT_EQ(Joined(services.calls), c.calls) << c.name;
  }
}

TEST(ExtendedCommandsTest, MetroLoginHandsTheLoginOverAndAnswersWithTheStatusText) {
  const struct {
    const char* name;
    std::wstring body;
    int state;
    bool succeeds;
    std::wstring reply, calls;
  } cases[] = {
      {"login window takes it", L"PX:metrologin kid\u00FFpw\u00FFtrue", kClientStateLoginWindow, true, L"PX:Y",
       L"pendinglogin kid|pw|true;metrologinmessage;pendinglogin ||false"},
      {"other option text", L"PX:metrologin kid\u00FFpw\u00FFyes", kClientStateLoginWindow, false, L"PX:N300",
       L"pendinglogin kid|pw|false;metrologinmessage;pendinglogin ||false"},
      {"no login window", L"PX:metrologin kid\u00FFpw", 0, true, L"PX:Y",
       L"pendinglogin kid|pw|false;clearlastloginaction;ensureloggedin;pendinglogin ||false"},
      {"no separators", L"PX:metrologin kid", 0, false, L"PX:N300",
       L"pendinglogin kid||false;clearlastloginaction;ensureloggedin;pendinglogin ||false"},
  };
  for (const auto& c : cases) {
    FakeExtendedServices services;
    services.clientState = c.state;
    services.loginSucceeds = c.succeeds;
    services.statusText = c.succeeds ? L"" : L"300";
    EXPECT_EQ(ProcessExtended(c.body, services), c.reply) << c.name;
    EXPECT_EQ(Joined(services.calls), c.calls) << c.name;
  }
}

// The code is checked by the core (its secret is root's); the client asks
// only for a code that is there, and opens the window only on a yes.
TEST(ExtendedCommandsTest, AdministrationWindowOpensOnlyForACodeTheCoreTakes) {
  const struct {
    const char* name;
    std::wstring current;  // what the core takes; empty: no administrator or no secret
    std::wstring offered;
    std::wstring calls;
  } cases[] = {
      {"no code known, empty code", L"", L"", L""},
      {"no code known, any code", L"", L"00000000", L"check code 00000000"},
      {"right code", L"1a2b3c4d", L"1a2b3c4d", L"check code 1a2b3c4d;status Inside ProcessExtended;admin autologin"},
      {"wrong code", L"1a2b3c4d", L"1a2b3c4e", L"check code 1a2b3c4e"},
      {"code after a blank", L"1a2b3c4d", L" 1a2b3c4d", L"check code  1a2b3c4d"},
      {"empty code", L"1a2b3c4d", L"", L""},
  };
  for (const auto& c : cases) {
    FakeExtendedServices services;
    services.accessCode = c.current;
    const bool opens = c.calls.find(L"admin autologin") != std::wstring::npos;
    EXPECT_EQ(ProcessExtended(L"PX:adminwndlogin" + c.offered, services), opens ? L"PX:ok" : L"PX:fail") << c.name;
    EXPECT_EQ(Joined(services.calls), c.calls) << c.name;
  }
}

TEST(ExtendedCommandsTest, LogCommandsBuildTheirRecords) {
  const struct {
    std::wstring body;
    usagelog::UsageLogKind kind;
    bool blocked, inbound;
    std::wstring item, detail;
  } cases[] = {
      {L"PX:logbadword poker\u0001http://a.example/x", usagelog::UsageLog_Keyword, true, false, L"http://a.example/x", L"poker"},
      {L"PX:loggoodword poker\u0001http://a.example/x", usagelog::UsageLog_Keyword, false, false, L"http://a.example/x", L"poker"},
      // The keyword is kept as received; line breaks in the data become blanks.
      {L"PX:logpostdata http://a.example/f\u0001S\nN\u0001a\r\nb\u0001c", usagelog::UsageLog_Post, false, false,
       L"http://a.example/f", L"S\nN\u0001a  b\u0001c"},
      {L"PX:logim 2I10:00\u0001bob\u0001  hi\nthere", usagelog::UsageLog_IM, false, true, L"bob", L"hi there"},
      {L"PX:logim 0i10:00\u0001bo\rb\u0001\nhi", usagelog::UsageLog_IM, false, true, L"bo b", L"hi"},
      {L"PX:logim 0o10:00\u0001bob\u0001hi", usagelog::UsageLog_IM, false, false, L"bob", L"hi"},
      {L"PX:logim 0x\u0001\u0001", usagelog::UsageLog_IM, false, false, L"", L""},
  };
  for (const auto& c : cases) {
    FakeExtendedServices services;
    services.user = L"alice";
    ASSERT_EQ(ProcessExtended(c.body, services), L"PX:ok") << c.body;
    ASSERT_EQ(services.records.size(), 1u) << c.body;
    const FakeExtendedServices::Record& r = services.records[0];
    EXPECT_EQ(r.kind, c.kind) << c.body;
    EXPECT_EQ(r.user, L"alice");
    EXPECT_EQ(r.time, 4242);
    EXPECT_EQ(r.blocked, c.blocked) << c.body;
    EXPECT_EQ(r.inbound, c.inbound) << c.body;
    EXPECT_EQ(r.item, c.item) << c.body;
    EXPECT_EQ(r.detail, c.detail) << c.body;
  }
}

TEST(ExtendedCommandsTest, LogCommandsWithoutTheirSeparatorsLogNothing) {
  for (const std::wstring body : {L"PX:logbadword", L"PX:loggoodword word", L"PX:logpostdata u\u0001k",
                                  L"PX:logpostdata", L"PX:logim", L"PX:logim 0", L"PX:logim 0i",
                                  L"PX:logim 0i\u0001p"}) {
    FakeExtendedServices services;
    EXPECT_EQ(ProcessExtended(body, services), L"PX:malformed") << body;
    EXPECT_TRUE(services.records.empty()) << body;
  }
}

TEST(ExtendedCommandsTest, SplitThreeFieldsKeepsLaterMarksInTheLast) {
  const struct {
    std::wstring text, a, b, c;
  } cases[] = {
      {L"a~~b~~c", L"a", L"b", L"c"},
      {L"a~~b~~c~~d", L"a", L"b", L"c~~d"},
      {L"~~~~", L"", L"", L""},
      {L"a~~b", L"a", L"b", L""},
      {L"abc", L"abc", L"", L""},
      {L"a~~~b~~c", L"a", L"~b", L"c"},
  };
  for (const auto& c : cases) {
    std::wstring a = L"x", b = L"x", cc = L"x";
    SplitThreeFields(c.text, a, b, cc);
    EXPECT_EQ(a, c.a) << c.text;
    EXPECT_EQ(b, c.b) << c.text;
    EXPECT_EQ(cc, c.c) << c.text;
  }
}

}  // namespace
}  // namespace client::requests
