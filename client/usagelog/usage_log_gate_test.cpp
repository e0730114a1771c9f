#include "client/usagelog/usage_log_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "client/usagelog/testing/queued_records.h"

namespace client::usagelog {
namespace {

std::wstring Mask(std::initializer_list<int> bits, std::size_t length = 64) {
  std::wstring mask(length, L'0');
  for (int b : bits) mask[static_cast<std::size_t>(b)] = L'1';
  return mask;
}

common::fieldtext::PrefsText Prefs(const std::wstring& logging, const std::wstring& extra = L"",
                                   const std::wstring& mask = Mask({2})) {
  common::fieldtext::PrefsText prefs;
  prefs.Assign(L"|logmask|" + mask + L"<BR>|logging|" + logging + L"<BR>|logdays|30<BR>" + extra);
  return prefs;
}

using Make = std::function<std::unique_ptr<CUsageLogRequest>()>;

Make Url(std::wstring url, std::optional<std::uint64_t> mask, bool blocked = false) {
  return [=] { return std::make_unique<CUsageLogRequestURL>(CUrlRecord(url), blocked, mask); };
}
Make App(std::wstring program, bool blocked = false) {
  return [=] { return std::make_unique<CUsageLogRequestApp>(program, L"", blocked); };
}
Make Other(UsageLogKind kind) {
  return [=]() -> std::unique_ptr<CUsageLogRequest> {
    switch (kind) {
      case UsageLog_Keyword: return std::make_unique<CUsageLogRequestKeyword>();
      case UsageLog_Email: return std::make_unique<CUsageLogRequestEmail>();
      case UsageLog_IM: return std::make_unique<CUsageLogRequestIM>(true, IM_AIM, L"p", L"m");
      case UsageLog_Protocol: return std::make_unique<CUsageLogRequestProtocol>(L"P2P", false);
      case UsageLog_Post: return std::make_unique<CUsageLogRequestPost>(CUrlRecord(L"http://f/"), L"k", L"d");
      default:
        return std::make_unique<CUsageLogRequestMedia>(CUrlRecord(L"http://v/"), false, 0u, CMediaInfo{});
    }
  };
}

// Which records pass the gate; within a case the records go through one
// settings object in order, so repeats count.
TEST(UsageLogGateTest, GateByKindCategoryFileTypeAndRepeat) {
  struct Step {
    Make make;
    bool logged;
  };
  struct Case {
    const char* name;
    std::wstring logging;
    std::wstring extra;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"logging off", L"NYYYY", L"|logim|Y<BR>",
       {{Other(UsageLog_Keyword), false}, {Url(L"http://a.com/", 4u), false}}},
      {"categories only: kinds, categories and no programs", L"YNNNN", L"|logim|Y<BR>",
       {{Other(UsageLog_Keyword), true},
        {Other(UsageLog_Email), true},
        {Other(UsageLog_Media), true},
        {Other(UsageLog_Post), true},
        {Other(UsageLog_Protocol), true},
        {Other(UsageLog_IM), true},
        {App(L"80,x.exe"), false},
        {Url(L"http://a.com/", 4u), true},
        {Url(L"http://b.com/", 8u), false},
        {Url(L"http://c.com/", std::nullopt), true},
        {Url(L"http://d.com/", 0u), false},
        {Url(L"http://e.com/pic.png", 4u), false}}},
      {"instant messages off", L"YYYYN", L"|logim|N<BR>", {{Other(UsageLog_IM), false}}},
      {"uncategorised on", L"YNNYN", L"", {{Url(L"http://d.com/", 0u), true}, {Url(L"http://e.com/", 8u), false}}},
      {"log everything but images, styles and scripts", L"YYYYN", L"",
       {{Url(L"http://a.com/", 8u), true},
        {Url(L"http://a.com/", 8u), true},
        {Url(L"http://a.com/s.css", 8u), false},
        {Url(L"http://a.com/x.jpeg", 8u), false},
        {Url(L"http://a.com/run.js", 8u), false},
        {Url(L"http://a.com/PIC.PNG", 8u), true},
        {App(L"80,x.exe"), true}}},
      {"server logging: each domain and program once", L"YNYYY", L"",
       {{Url(L"http://www.a.com/1", 4u), true},
        {Url(L"http://WWW.A.COM/2", 4u), false},
        {Url(L"http://other.a.com/3", std::nullopt), false},
        {Url(L"http://a.com/4", 4u, true), true},
        {Url(L"http://b.com/", 8u), false},
        {Url(L"http://b.com/", 4u), false},
        {App(L"80,x.exe"), true},
        {App(L"443,X.EXE"), false},
        {App(L"80,x.exe", true), true}}},
      {"server logging, verbose: repeats too", L"YNYYY", L"|logverbose|Y<BR>",
       {{Url(L"http://a.com/1", 4u), true}, {Url(L"http://a.com/2", 4u), true}, {App(L"80,x.exe"), true},
        {App(L"80,x.exe"), true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::UsageLogSettings s;
    s.ParsePrefs(Prefs(c.logging, c.extra));
    int i = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(i++);
      EXPECT_EQ(ShouldLogRequest(s, *step.make()), step.logged);
    }
  }
  // A new settings text starts the seen lists again.
  settings::UsageLogSettings s;
  s.ParsePrefs(Prefs(L"YNYYY"));
  EXPECT_TRUE(ShouldLogRequest(s, *Url(L"http://a.com/", 4u)()));
  EXPECT_FALSE(ShouldLogRequest(s, *Url(L"http://a.com/", 4u)()));
  s.ParsePrefs(Prefs(L"YNYYY"));
  EXPECT_TRUE(ShouldLogRequest(s, *Url(L"http://a.com/", 4u)()));
}

TEST(UsageLogSettingsTest, MalformedSwitchesAreRefused) {
  struct Case {
    const char* name;
    std::wstring logging;
    std::wstring mask;
    bool accepted;
  };
  const Case cases[] = {
      {"four switches", L"YYYY", Mask({}), true},
      {"three switches", L"YYY", Mask({}), false},
      {"no switches", L"", Mask({}), false},
      {"mask of 63", L"YYYYY", Mask({62}, 63), true},
      {"mask of 62", L"YYYYY", Mask({}, 62), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::UsageLogSettings s;
    if (c.accepted) {
      EXPECT_NO_THROW(s.ParsePrefs(Prefs(c.logging, L"", c.mask)));
    } else {
      EXPECT_THROW(s.ParsePrefs(Prefs(c.logging, L"", c.mask)), common::fieldtext::PrefsValueError);
    }
  }
  settings::UsageLogSettings s;
  s.ParsePrefs(Prefs(L"YYYY"));
  EXPECT_FALSE(s.LogOnServer()) << "a missing fifth switch is off";
  s.ParsePrefs(Prefs(L"YYYYY", L"", Mask({62}, 63)));
  EXPECT_EQ(s.CategoryMask(), std::uint64_t{1} << 62);
}

TEST(UsageLogGateTest, SubmitQueuesTheLineOfAcceptedRecordsOnly) {
  testing::TakeQueuedLines();
  settings::UsageLogSettings s;
  s.ParsePrefs(Prefs(L"YNNNN"));
  SubmitUsageLogLine(s, CUsageLogRequestURL(CUrlRecord(L"http://a.com/"), false, 4u));
  SubmitUsageLogLine(s, CUsageLogRequestURL(CUrlRecord(L"http://b.com/"), false, 8u));
  SubmitUsageLogLine(s, CUsageLogRequestApp(L"80,x.exe", L"", false));
  const auto lines = testing::TakeQueuedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(L" 4 http://a.com/\n"));
}

}  // namespace
}  // namespace client::usagelog
