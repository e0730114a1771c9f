#include "client/usagelog/usage_log_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "client/settings/session_hooks.h"
#include "client/usagelog/usage_log_files.h"
#include "client/usagelog/usage_record.h"
#include "tests/testkit/test_root.h"

namespace client::usagelog {
namespace {

constexpr std::int64_t kTime = 1797249600;  // 2026-12-14 12:00 UTC

class UsageLogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::SessionHooks hooks;
    hooks.clientClock = [] { return static_cast<std::uint32_t>(kTime); };
    settings::SetSessionHooks(hooks);
  }
  void TearDown() override { settings::SetSessionHooks({}); }
};

template <typename T>
const T& As(const CUsageLogRequest& r) {
  return static_cast<const T&>(r);
}

CMediaInfo Video(std::wstring title, std::wstring album) {
  CMediaInfo m;
  m.m_Kind = CMediaInfo::Video;
  m.m_Text1 = L"An Artist";
  m.m_Text2 = std::move(album);
  m.m_Text3 = L"http://media.example/v.flv";
  m.m_Text4 = std::move(title);
  m.m_Text5 = L"line one\r\nline two";
  m.m_Text6 = L"http://img.example/t 1.jpg";
  return m;
}

// Each record, its exact line, and what the line reads back as. Nobody is
// logged in, so records carry "*".
TEST_F(UsageLogLineTest, RecordToLineToFileAndBack) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<CUsageLogRequest>()> make;
    std::wstring line;
    std::function<void(const CUsageLogRequest&)> check;  // null: the line reads back as nothing
  };
  const Case cases[] = {
      {"URL with categories", [] { return std::make_unique<CUsageLogRequestURL>(CUrlRecord(L"http://news.example/a"), false, 6u); },
       L"+ 1797249600 * 6 http://news.example/a\n",
       [](const CUsageLogRequest& r) {
         const auto& u = As<CUsageLogRequestURL>(r);
         EXPECT_FALSE(u.m_blocked);
         EXPECT_EQ(u.m_mask, 6u);
         EXPECT_EQ(u.m_maskText, L"6");
         EXPECT_EQ(u.m_url.raw, L"http://news.example/a");
         EXPECT_EQ(u.m_url.domain, L"news");
       }},
      {"URL decided by an override", [] { return std::make_unique<CUsageLogRequestURL>(CUrlRecord(L"http://x.example/"), true, std::nullopt); },
       L"- 1797249600 * ovr http://x.example/\n",
       [](const CUsageLogRequest& r) {
         EXPECT_TRUE(As<CUsageLogRequestURL>(r).m_blocked);
         EXPECT_EQ(As<CUsageLogRequestURL>(r).m_maskText, L"ovr");
         EXPECT_EQ(As<CUsageLogRequestURL>(r).m_mask, 0u);
       }},
      {"URL mask with only the top bit prints negative", [] { return std::make_unique<CUsageLogRequestURL>(CUrlRecord(L"http://y.example/"), true, std::uint64_t{1} << 63); },
       L"- 1797249600 * -9223372036854775808 http://y.example/\n",
       [](const CUsageLogRequest& r) { EXPECT_EQ(As<CUsageLogRequestURL>(r).m_mask, std::uint64_t{1} << 63); }},
      {"URL with CR LF stays one line", [] { return std::make_unique<CUsageLogRequestURL>(CUrlRecord(L"http://evil.example/a\r\n- 1 mum 0 http://forged/"), false, 1u); },
       L"+ 1797249600 * 1 http://evil.example/a  - 1 mum 0 http://forged/\n",
       [](const CUsageLogRequest& r) {
         EXPECT_EQ(r.GetUserName(), L"*");
         EXPECT_EQ(As<CUsageLogRequestURL>(r).m_url.raw, L"http://evil.example/a  - 1 mum 0 http://forged/");
       }},
      {"URL host written in Unicode", [] { return std::make_unique<CUsageLogRequestURL>(CUrlRecord(L"http://www.xn--mnchen-3ya.de/x"), false, 0u); },
       L"+ 1797249600 * 0 http://www.m\u00FCnchen.de/x\n",
       [](const CUsageLogRequest& r) { EXPECT_EQ(As<CUsageLogRequestURL>(r).m_url.domain, L"m\u00FCnchen"); }},
      {"URL text beginning with AB: reads back as nothing", [] { return std::make_unique<CUsageLogRequestURL>(CUrlRecord(L"AB:80,x.exe"), false, 1u); },
       L"+ 1797249600 * 1 AB:80,x.exe\n", nullptr},
      {"bad word: the word is not written", [] {
         auto k = std::make_unique<CUsageLogRequestKeyword>();
         k->m_url = CUrlRecord(L"http://page.example/p");
         k->m_word = L"casino";
         k->m_blocked = true;
         return k;
       },
       L"- 1797249600 * kwd http://page.example/p\n",
       [](const CUsageLogRequest& r) {
         const auto& k = As<CUsageLogRequestKeyword>(r);
         EXPECT_TRUE(k.m_blocked);
         EXPECT_TRUE(k.m_word.empty());
         EXPECT_EQ(k.m_url.raw, L"http://page.example/p");
       }},
      {"program without AB:", [] { return std::make_unique<CUsageLogRequestApp>(L"80,game.exe", L"A\nGame", true); },
       L"- 1797249600 * app AB:80,game.exe\u00F0A Game\n",
       [](const CUsageLogRequest& r) {
         EXPECT_EQ(As<CUsageLogRequestApp>(r).m_program, L"80,game.exe");
         EXPECT_EQ(As<CUsageLogRequestApp>(r).m_description, L"A Game");
         EXPECT_TRUE(As<CUsageLogRequestApp>(r).m_blocked);
       }},
      {"program with AB: gets one only", [] { return std::make_unique<CUsageLogRequestApp>(L"AB:80,ok.exe", L"", false); },
       L"+ 1797249600 * app AB:80,ok.exe\u00F0\n",
       [](const CUsageLogRequest& r) { EXPECT_EQ(As<CUsageLogRequestApp>(r).m_program, L"80,ok.exe"); }},
      {"protocol", [] { return std::make_unique<CUsageLogRequestProtocol>(L"Bit\rTorrent", true); },
       L"- 1797249600 * app AB:prt,Bit Torrent\n",
       [](const CUsageLogRequest& r) {
         ASSERT_EQ(r.Kind(), UsageLog_Protocol);
         EXPECT_EQ(As<CUsageLogRequestProtocol>(r).m_name, L"Bit Torrent");
       }},
      {"e-mail with a line feed in its address", [] {
         auto e = std::make_unique<CUsageLogRequestEmail>();
         e->m_blocked = true;
         e->m_inbound = true;
         e->m_address = L"a@b.example\n$ 1 x + o \u00FDforged";
         return e;
       },
       L"$ 1797249600 * - i \u00FDa@b.example $ 1 x + o \u00FDforged\n",
       [](const CUsageLogRequest& r) {
         EXPECT_TRUE(As<CUsageLogRequestEmail>(r).m_inbound);
         EXPECT_EQ(As<CUsageLogRequestEmail>(r).m_address, L"a@b.example $ 1 x + o \u00FDforged");
       }},
      {"instant message", [] { return std::make_unique<CUsageLogRequestIM>(false, IM_YIM, L"pal", L"  hi\r\nthere"); },
       L"@ 1797249600 * YIM o \u00FDpal\u00FDhi  there\n",
       [](const CUsageLogRequest& r) {
         const auto& m = As<CUsageLogRequestIM>(r);
         EXPECT_EQ(m.m_network, IM_YIM);
         EXPECT_FALSE(m.m_inbound);
         EXPECT_EQ(m.m_peer, L"pal");
         EXPECT_EQ(m.m_message, L"hi  there");
       }},
      {"instant message of an unknown network", [] { return std::make_unique<CUsageLogRequestIM>(true, 7, L"p", L"m"); },
       L"@ 1797249600 * ??? i \u00FDp\u00FDm\n", nullptr},
      {"post: data decoded on the way back", [] { return std::make_unique<CUsageLogRequestPost>(CUrlRecord(L"http://form.example/s"), L"Street 1", L"addr=Street%201\nx"); },
       L"~ 1797249600 * \u00FDhttp://form.example/s\u00FDStreet 1\u00FDaddr=Street%201 x\n",
       [](const CUsageLogRequest& r) {
         const auto& p = As<CUsageLogRequestPost>(r);
         EXPECT_EQ(p.m_url.raw, L"http://form.example/s");
         EXPECT_EQ(p.m_keyword, L"Street 1");
         EXPECT_EQ(p.m_data, L"addr=Street 1 x");
       }},
      {"media with an empty album and a blank in the title", [] {
         return std::make_unique<CUsageLogRequestMedia>(CUrlRecord(L"http://video.example/w?v=1"), true, 2u, Video(L"Two Words", L""));
       },
       L"* - 1797249600 * 2 http://video.example/w?v=1 0 Two%20Words line%20oneline%20two "
       L"http://img.example/t%201.jpg An%20Artist _ http://media.example/v.flv\n",
       [](const CUsageLogRequest& r) {
         const auto& m = As<CUsageLogRequestMedia>(r);
         EXPECT_TRUE(m.m_blocked);
         EXPECT_EQ(m.m_maskText, L"2");
         EXPECT_EQ(m.m_media.m_Kind, CMediaInfo::Video);
         EXPECT_EQ(m.m_media.m_Text4, L"Two Words");
         EXPECT_EQ(m.m_media.m_Text5, L"line oneline two");
         EXPECT_EQ(m.m_media.m_Text6, L"http://img.example/t 1.jpg");
         EXPECT_EQ(m.m_media.m_Text1, L"An Artist");
         EXPECT_TRUE(m.m_media.m_Text2.empty());
         EXPECT_EQ(m.m_media.m_Text3, L"http://media.example/v.flv");
       }},
  };
  const std::filesystem::path file = testkit::MakeTempDir("lines") / "bkw-14-11-0126.log";
  std::vector<const Case*> readable;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = c.make();
    EXPECT_EQ(record->GetUserName(), L"*");
    EXPECT_EQ(record->Time(), kTime);
    const std::wstring line = record->FormatLine();
    EXPECT_EQ(line, c.line);
    ASSERT_EQ(AppendLineToFile(file, line), AppendResult::kWritten);
    if (c.check) readable.push_back(&c);
  }
  // Through the daily file's scrambled form: one line a record, and only
  // the readable ones come back, in order.
  EXPECT_EQ(ReadLogFileLines(file).size(), std::size(cases));
  const auto records = ReadLogFile(file);
  ASSERT_EQ(records.size(), readable.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(readable[i]->name);
    EXPECT_EQ(records[i]->Time(), kTime);
    EXPECT_EQ(records[i]->GetUserName(), L"*");
    // Posted data is decoded when read, so only its fields are compared.
    if (records[i]->Kind() != UsageLog_Post) {
      EXPECT_EQ(records[i]->FormatLine(), readable[i]->line) << "the record formats to the line it came from";
    }
    readable[i]->check(*records[i]);
  }
}

TEST_F(UsageLogLineTest, LinesTheReadersRejectOrTakeApart) {
  struct Case {
    std::wstring line;
    int kind;  // -1: no record
    std::wstring user;
    std::int64_t time;
  };
  const Case cases[] = {
      {L"+ 5 kid 12 http://a.example/", UsageLog_URL, L"kid", 5},
      {L"- -7 kid kwd http://a.example/", UsageLog_Keyword, L"kid", -7},
      {L"+ 5 kid app AB:80,x.exe", UsageLog_App, L"kid", 5},
      {L"+ 5 kid app 80,x.exe", -1, L"", 0},       // program text without AB:
      {L"+ 5 kid app AB:prt,", UsageLog_Protocol, L"kid", 5},
      {L"+ x kid 12 http://a.example/", -1, L"", 0},  // time is no number
      {L"+ 99999999999999999999 kid 12 http://a/", -1, L"", 0},
      {L"+ 5 kid 12x http://a.example/", -1, L"", 0},  // category is no number
      {L"? 5 kid 12 http://a.example/", -1, L"", 0},
      {L"+ 5", -1, L"", 0},
      {L"", -1, L"", 0},
      {L"@ 5 kid AIM x \u00FDpeer\u00FDmsg", -1, L"", 0},  // direction
      {L"@ 5 kid AIM i \u00FDpeer only", -1, L"", 0},
      {L"@ 5 kid ICQ i \u00FD\u00FD", UsageLog_IM, L"kid", 5},
      {L"$ 5 kid + o address", -1, L"", 0},  // no mark before the address
      {L"$ 5 kid * o \u00FDa@b", -1, L"", 0},
      {L"~ 5 kid \u00FDhttp://a/\u00FDkey", -1, L"", 0},  // cut before the third mark
      {L"* + 5 kid ovr http://v/ 9 t d th ar al f", UsageLog_Media, L"kid", 5},
      {L"* + 5 kid ovr http://v/ 0 t d th ar al", -1, L"", 0},  // a token short
      {L"* + 5 kid kwd http://v/ 0 t d th ar al f", -1, L"", 0},
      {L"* + 5 kid 1 AB:x 0 t d th ar al f", -1, L"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line.begin(), c.line.end()));
    const auto record = ParseUsageLogLine(c.line);
    if (c.kind < 0) {
      EXPECT_FALSE(record);
      continue;
    }
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Kind(), c.kind);
    EXPECT_EQ(record->GetUserName(), c.user);
    EXPECT_EQ(record->Time(), c.time);
  }
  const auto media = ParseUsageLogLine(L"* + 5 kid ovr http://v/ 9 t d th ar al f");
  EXPECT_EQ(As<CUsageLogRequestMedia>(*media).m_media.m_Kind, CMediaInfo::None) << "an unknown media kind is none";
  EXPECT_FALSE(ParseIMLogLine(L"+ 5 kid 12 http://a.example/"));
  EXPECT_TRUE(ParseIMLogLine(L"@ 5 kid MSN o \u00FDp\u00FDm"));
}

}  // namespace
}  // namespace client::usagelog
