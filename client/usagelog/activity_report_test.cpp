// The activity report of one member from a small folder of daily files of two
// members: the sections and totals checked with XPath, the entries whose
// texts would break a query built from them, and the page rendered through
// the resource module's style sheet.
#include "client/usagelog/activity_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "client/usagelog/detailed_report.h"
#include "client/usagelog/usage_log_files.h"
#include "client/usagelog/usage_log_line.h"
#include "platform/folders/known_folders.h"
#include "platform/resources/resource_module.h"
#include "platform/text/codec.h"
#include "platform/xml/xslt.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/utc_time_zone.h"

namespace client::usagelog {
namespace {

using platform::xml::Document;
using platform::xml::Node;

constexpr std::int64_t kMar2Start = 1772409600;  // Monday 2 March 2026, 00:00 UTC
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHour = 3600;

class ActivityReportTest : public ::testing::Test {
 protected:
  testkit::UtcTimeZone m_utc;

  void SetUp() override {
    m_folder = testkit::MakeTempDir("activity");
  }

  void Write(const std::wstring& user, std::int64_t time, std::unique_ptr<CUsageLogRequest> (*make)(const wchar_t*),
             const wchar_t* text) {
    ScopedRecordStamp stamp(user, time);
    ASSERT_EQ(AppendLineToFile(LogFilePath(m_folder, LocalDateOf(time)), make(text)->FormatLine()),
              AppendResult::kWritten);
  }
  static std::unique_ptr<CUsageLogRequest> Allowed(const wchar_t* url) {
    return std::make_unique<CUsageLogRequestURL>(CUrlRecord(url), false, std::uint64_t{2});
  }
  static std::unique_ptr<CUsageLogRequest> Blocked(const wchar_t* url) {
    return std::make_unique<CUsageLogRequestURL>(CUrlRecord(url), true, std::uint64_t{4});
  }
  static std::unique_ptr<CUsageLogRequest> Keyword(const wchar_t* url) {
    auto record = std::make_unique<CUsageLogRequestKeyword>();
    record->m_url = CUrlRecord(url);
    record->m_blocked = true;
    return record;
  }
  static std::unique_ptr<CUsageLogRequest> Program(const wchar_t* program) {
    return std::make_unique<CUsageLogRequestApp>(program, L"Game", true);
  }
  static std::unique_ptr<CUsageLogRequest> Message(const wchar_t* text) {
    return std::make_unique<CUsageLogRequestIM>(true, IM_AIM, L"Chat Room", text);
  }
  static std::unique_ptr<CUsageLogRequest> Mail(const wchar_t* address) {
    auto record = std::make_unique<CUsageLogRequestEmail>();
    record->m_address = address;
    return record;
  }

  // Two members over two weeks.
  void WriteFixture() {
    const std::int64_t week2 = kMar2Start + 7 * kDay;
    Write(L"anna", kMar2Start + 8 * kHour, Allowed, L"http://www.news.example/a");
    Write(L"bob", kMar2Start + 9 * kHour, Allowed, L"http://www.bobsite.example/");
    Write(L"anna", kMar2Start + 9 * kHour, Allowed, L"http://news.example/it's?q=a&b=<c>");
    Write(L"anna", kMar2Start + 10 * kHour, Allowed, L"http://news.example/it's?q=a&b=<c>");
    Write(L"anna", kMar2Start + 11 * kHour, Allowed, L"http://news.example/it's?q=a&b=<c>");
    Write(L"anna", kMar2Start + 13 * kHour, Blocked, L"http://games.example/play");
    Write(L"anna", kMar2Start + 14 * kHour, Allowed, L"http://games.example/rules");
    Write(L"anna", week2 + 2 * kHour, Keyword, L"http://games.example/chat");
    Write(L"anna", week2 + 3 * kHour, Allowed, L"http://10.0.0.5/");
    Write(L"Anna", week2 + 19 * kHour, Program, L"4662,game.exe");
    Write(L"anna", week2 + 20 * kHour, Program, L"4662,game.exe");
    Write(L"anna", week2 + 21 * kHour, Message, L"first <b>hi</b></font>");
    Write(L"anna", week2 + 22 * kHour, Message, L"]]> second");
    Write(L"anna", week2 + 23 * kHour, Mail, L"o'brien@family.example");
    Write(L"bob", week2 + 23 * kHour, Mail, L"bob@family.example");
  }

  // Every record of the files, oldest first, as the viewer hands them over.
  std::vector<std::unique_ptr<CUsageLogRequest>> ReadAll() {
    std::vector<std::unique_ptr<CUsageLogRequest>> records;
    for (const auto& file : ListLogFiles(m_folder, false)) {
      for (auto& record : ReadLogFile(file)) records.push_back(std::move(record));
    }
    return records;
  }

  bool Build(Document& document, const std::wstring& user, ActivityReportOptions options = {}) {
    m_records = ReadAll();
    std::vector<const CUsageLogRequest*> pointers;
    for (const auto& record : m_records) pointers.push_back(record.get());
    ActivityReportInput input{user, kMar2Start, kMar2Start + 13 * kDay, L"C:\\res\\ksdloc.dll", L"en-US", L"7"};
    return UsageReportBuilder(std::move(options)).Build(document, pointers, input);
  }

  std::filesystem::path m_folder;
  std::vector<std::unique_ptr<CUsageLogRequest>> m_records;
};

std::wstring At(const Document& document, const std::wstring& xpath, const wchar_t* attribute) {
  const Node node = document.AsNode().SelectSingleNode(xpath);
  return node ? node.Attribute(attribute).value_or(L"<none>") : L"<no node>";
}

std::wstring TextAt(const Document& document, const std::wstring& xpath) {
  const Node node = document.AsNode().SelectSingleNode(xpath);
  if (!node) return L"<no node>";
  std::wstring text;
  for (Node child = node.FirstChild(); child; child = child.NextSibling()) text += child.Value();
  return text;
}

TEST_F(ActivityReportTest, OneMembersTwoWeeks) {
  WriteFixture();
  Document document;
  ASSERT_TRUE(Build(document, L"anna"));
  EXPECT_EQ(At(document, L"/activity", L"js-path-to-resource"), L"C:\\\\res\\\\ksdloc.dll");
  // The same site blocked once and allowed once is two entries; the keyword
  // page goes under the first of them met from the newest record.
  const struct {
    const wchar_t* xpath;
    const wchar_t* attribute;
    const wchar_t* value;
  } cases[] = {
      {L"/activity/websites/urls", L"total-blocked", L"1"},
      {L"/activity/websites/urls", L"total-allowed", L"3"},
      {L"/activity/websites/urls/entry[text()='games.example' and @is-blocked='true']/url-detail[1]", L"categories",
       L"kwd"},
      {L"/activity/websites/urls/entry[text()='games.example' and @is-blocked='false']/url-detail", L"total", L"1"},
      {L"/activity/websites/urls/entry[text()='news.example']/url-detail[1]", L"total", L"3"},
      {L"/activity/websites/urls/entry[text()='news.example']/url-detail[1]", L"timestamp", L"03/02/2026 - 11:00 AM"},
      {L"/activity/websites/site_visits/site[1]", L"count", L"4"},
      // 4, 2, 5 and 2 of 13, each share of 34 rounded up.
      {L"/activity/websites/usage", L"morning", L"11"},
      {L"/activity/websites/usage", L"afternoon", L"6"},
      {L"/activity/websites/usage", L"evening", L"14"},
      {L"/activity/websites/usage", L"latenight", L"6"},
      {L"/activity/apps/app", L"total", L"2"},
      {L"/activity/apps", L"total-blocked", L"1"},
      {L"/activity/im/conversation", L"id", L"AIM,chat room,anna"},
      {L"/activity/im/conversation/detail[1]", L"timestamp", L"03/09/2026 - 09:00 PM"},
      {L"/activity/im", L"total-allowed", L"0"},
      {L"/activity/email", L"total-allowed", L"1"},
      {L"/activity/music", L"total", L"0"},
  };
  for (const auto& c : cases) EXPECT_EQ(At(document, c.xpath, c.attribute), c.value) << c.xpath;
  // Texts are the member's own in the document, which escapes them once when
  // written; an apostrophe in an address does not disturb finding its entry
  // again.
  EXPECT_EQ(TextAt(document, L"/activity/websites/urls/entry[text()='news.example']/url-detail[1]"),
            L"http://news.example/it's?q=a&b=<c>");
  const std::wstring saved = document.Serialize();
  EXPECT_NE(saved.find(L"http://news.example/it's?q=a&amp;b=&lt;c&gt;</url-detail>"), std::wstring::npos);
  EXPECT_EQ(saved.find(L"&amp;amp;"), std::wstring::npos);
  EXPECT_EQ(TextAt(document, L"/activity/email/entry"), L"o'brien@family.example");
  // Addresses are counted but never listed among the most visited.
  EXPECT_FALSE(document.AsNode().SelectSingleNode(L"//site_visits/site[.='10.0.0.5']"));
  // Messages read oldest first, without the font end tags.
  EXPECT_EQ(TextAt(document, L"/activity/im/conversation/detail[1]"), L"first <b>hi</b>");
  EXPECT_EQ(TextAt(document, L"/activity/im/conversation/detail[2]"), L"]]> second");
  // A message that holds the end of a CDATA section still saves as a
  // document that reads back the same.
  Document reread;
  ASSERT_TRUE(reread.Parse(document.Serialize()).ok());
  EXPECT_EQ(TextAt(reread, L"/activity/im/conversation/detail[2]"), L"]]> second");
  // Nothing of bob's.
  EXPECT_FALSE(document.AsNode().SelectSingleNode(L"//*[.='bobsite.example' or .='bob@family.example']"));
}

TEST_F(ActivityReportTest, AMemberWithoutRecordsGetsEmptySectionsAndZeroTotals) {
  WriteFixture();
  Document document;
  ASSERT_TRUE(Build(document, L"carol"));
  for (const wchar_t* section :
       {L"/activity/websites/urls", L"/activity/websites/site_visits", L"/activity/videos", L"/activity/music",
        L"/activity/im", L"/activity/apps", L"/activity/socialnet", L"/activity/email"}) {
    const Node node = document.AsNode().SelectSingleNode(section);
    ASSERT_TRUE(node) << section;
    EXPECT_FALSE(node.HasChildren()) << section;
  }
  EXPECT_EQ(At(document, L"/activity/websites/usage", L"morning"), L"0");
  EXPECT_EQ(At(document, L"/activity/websites/urls", L"total-allowed"), L"0");
}

TEST_F(ActivityReportTest, CancelIsSeenAtEveryHundredthRecord) {
  for (int i = 0; i < 250; ++i) Write(L"anna", kMar2Start + i, Allowed, L"http://news.example/");
  Document document;
  std::size_t lastPosition = 0;
  ActivityReportOptions options;
  options.progress = [&](std::size_t position) {
    lastPosition = position;
    return position < 120;
  };
  EXPECT_FALSE(Build(document, L"anna", std::move(options)));
  EXPECT_EQ(lastPosition, 199u);
}

// The page a parent opens, through the resource module's style sheet and
// with the module's category names: every text shows as the member saw it,
// escaped once for the page (never "&amp;amp;" or "&amp;lt;b&amp;gt;"), a
// message's markup shown and never applied, the categories named, and the
// document's elements never dumped as they are.
TEST_F(ActivityReportTest, ThePageShowsNamesAndTheMembersTextOnce) {
  WriteFixture();
  platform::resources::SetModuleSearchFolder(KS_RESOURCES_DIR);
  platform::resources::SetCurrentModule(platform::resources::ResourceModule::Load("ksdloc_en-US"));
  Document document;
  const bool built = Build(document, L"anna");
  platform::resources::SetCurrentModule(nullptr);
  ASSERT_TRUE(built);
  EXPECT_EQ(At(document, L"/activity/websites/urls/entry[text()='news.example']/url-detail[1]", L"categories"),
            L"News and Media");
  EXPECT_EQ(At(document, L"/activity/websites/urls/entry[text()='games.example' and @is-blocked='true']/url-detail[1]",
               L"categories"),
            L"Blocked by keyword");
  EXPECT_EQ(At(document, L"/activity/websites/urls/entry[text()='games.example' and @is-blocked='true']/url-detail[2]",
               L"categories"),
            L"Gambling");

  auto sheet = platform::xml::XslStylesheet::Load("res://ksdloc_en-US/html/250");
  platform::resources::SetModuleSearchFolder({});
  ASSERT_TRUE(sheet);
  const auto page = platform::xml::XslProcessor(sheet).Transform(document);
  ASSERT_TRUE(page);
  const struct {
    const wchar_t* text;
    bool shown;
  } cases[] = {
      {L"Activity report of anna", true},
      {L"http://news.example/it's?q=a&amp;b=&lt;c&gt;", true},
      {L"first &lt;b&gt;hi&lt;/b&gt;", true},
      {L"]]&gt; second", true},
      {L"o'brien@family.example", true},
      {L"News and Media", true},
      {L"Blocked by keyword", true},
      {L"&amp;amp;", false},
      {L"&amp;lt;", false},
      {L"<b>hi", false},
      {L"url-detail", false},
      {L"is-blocked", false},
      {L"bobsite", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page->find(c.text) != std::wstring::npos, c.shown) << platform::text::WideToUtf8(c.text);
  }
}

TEST_F(ActivityReportTest, DetailedReportOfTheSameRecords) {
  WriteFixture();
  m_records = ReadAll();
  std::vector<const CUsageLogRequest*> pointers;
  for (const auto& record : m_records) {
    if (record->GetUserName() == L"anna" || record->GetUserName() == L"Anna") pointers.push_back(record.get());
  }
  ActivityReportInput input{L"anna", kMar2Start, kMar2Start + 13 * kDay, L"C:\\res", L"en-US", L"7"};
  Document document;
  ASSERT_TRUE(BuildDetailedReport(document, pointers, input, {}));
  const struct {
    const wchar_t* xpath;
    const wchar_t* attribute;
    const wchar_t* value;
  } cases[] = {
      {L"/root", L"begin-date", L"03/02/2026"},
      {L"/root/logged-url", L"total", L"6"},
      {L"/root/banned-url", L"total", L"2"},
      {L"/root/logged-url/entry[text()='news.example']", L"total", L"4"},
      {L"/root/logged-url/entry[text()='news.example']/url-detail[2]", L"total", L"3"},
      {L"/root/logged-url/entry[text()='10.0.0.5']", L"total", L"1"},
      {L"/root/banned-url/entry/url-detail[2]", L"categories", L"kwd"},
      {L"/root/banned-app/entry", L"total", L"2"},
      {L"/root/logged-im", L"total", L"2"},
      {L"/root/logged-im/entry", L"id", L"AIM,chat room,anna"},
      {L"/root/logged-im/entry/im-detail[1]", L"timestamp", L"03/09/2026 - 10:00 PM"},
      {L"/root/logged-email", L"total", L"1"},
      {L"/root/banned-video", L"total", L"0"},
  };
  for (const auto& c : cases) EXPECT_EQ(At(document, c.xpath, c.attribute), c.value) << c.xpath;
  // Twelve sections, in order.
  std::size_t index = 0;
  for (Node section = document.AsNode().FirstChild().FirstChild(); section; section = section.NextSibling()) {
    ASSERT_LT(index, std::size(kDetailedSections));
    EXPECT_EQ(section.Name(), kDetailedSections[index++]);
  }
  EXPECT_EQ(index, std::size(kDetailedSections));
  EXPECT_EQ(TextAt(document, L"/root/logged-url/entry[text()='news.example']/url-detail[2]"),
            L"http://news.example/it's?q=a&b=<c>");
}

}  // namespace
}  // namespace client::usagelog
