// The reading and judging of a reply: its text from the body, its integrity
// code, its response, its numbers and its redaction for debug prints.
#include <gtest/gtest.h>

#include <cwctype>

#include "client/server/reply_integrity.h"
#include "client/server/reply_text.h"
#include "client/server/web_command_runner.h"

namespace client::server {
namespace {

constexpr std::string_view kWord = "TwelveLetter";

TEST(ReplyTextTest, DropsCarriageReturnsAndEndsEveryLine) {
  const struct {
    std::string body;
    std::wstring text;
  } cases[] = {
      {"", L"\n"},
      {"a\r\nb\r\n", L"a\nb\n\n"},
      {"a\nb", L"a\nb\n"},
      {"x\ry", L"xy\n"},
      {"caf\xc3\xa9", L"caf\u00e9\n"},
      {"bad\xff", L"bad\uFFFD\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyTextFromBody(c.body), c.text) << c.body;
}

TEST(ReplyIntegrityTest, AcceptsOnlyTheExactLowerCaseCodeOfTheSid) {
  const std::wstring code = IntegrityCode(4711, kWord);
  ASSERT_EQ(code.size(), 32u);
  std::wstring upper = code;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  const struct {
    std::wstring reply;
    std::int32_t sid;
    std::string_view word;
    bool ok;
  } cases[] = {
      {L"|response|+<BR>\n|sid|" + code + L"<BR>\n", 4711, kWord, true},
      {L"|sid|" + code + L"<BR>", 4712, kWord, false},
      {L"|sid|" + upper + L"<BR>", 4711, kWord, false},
      {L"|sid|" + code.substr(0, 31) + L"<BR>", 4711, kWord, false},
      {L"|response|+<BR>\n", 4711, kWord, false},
      {L"\n", 4711, kWord, false},
      {L"|sid|" + code + L"<BR>", 4711, "Twelveletter", false},
      {L"|sid|" + IntegrityCode(4711, "short") + L"<BR>", 4711, "short", false},  // no valid word, no trust
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyResponseIntegrity(c.reply, c.sid, c.word), c.ok) << std::string(c.reply.begin(), c.reply.end());
  }
  // MD5("4711TwelveLetter"), worked out apart from the code above.
  EXPECT_EQ(IntegrityCode(4711, kWord), L"3b311cf29fb698e8325b434c8e888463");
}

TEST(ReplyCheckTest, LoginResponsesByTheirFirstFourCharacters) {
  const struct {
    std::wstring response;
    WebApiStatus login;
  } cases[] = {
      {L"+", WAPI_Success},
      {L"+ok", WAPI_Success},
      {L"-599x", WAPI_Fail_ExportControl},
      {L"-5550", WAPI_Fail_Blackout},
      {L"-556", WAPI_Fail_TimeBankEmpty},
      {L"-501 bad", WAPI_Fail_General},
      {L"-5", WAPI_Fail_General},
      {L"", WAPI_Fail_General},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyResponse(c.response, true), c.login) << std::string(c.response.begin(), c.response.end());
    EXPECT_EQ(ClassifyResponse(c.response, false), c.login == WAPI_Success ? WAPI_Success : WAPI_Fail_General);
  }
}

TEST(ReplyCheckTest, NumbersReadAsTheCLibraryReadsALong) {
  const struct {
    std::wstring reply;
    std::int32_t number;
  } cases[] = {
      {L"|remaining|  42<BR>", 42},     {L"|remaining|-7x<BR>", -7},
      {L"|remaining|abc<BR>", 0},       {L"|other|5<BR>", 0},
      {L"|remaining|99999999999<BR>", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyNumber(c.reply, L"|remaining|"), c.number);
}

TEST(ReplyCheckTest, DebugPrintsHideSecretsAndPrivateData) {
  EXPECT_EQ(RedactForm(L"user=a&password=s%2Ecret&sid=1&adminpass=x&piidata=555&piikeyword=ssn&url=u"),
            L"user=a&password=***&sid=1&adminpass=***&piidata=***&piikeyword=***&url=u");
  EXPECT_EQ(RedactForm(L""), L"");
  EXPECT_EQ(RedactReply(L"|response|+<BR>\n|adminpass|hunter2<BR>\n|username|bob<BR>\n"),
            L"|response|+<BR>\n|adminpass|***<BR>\n|username|bob<BR>\n");
  EXPECT_EQ(RedactReply(L"|password|cut off"), L"|password|***");
}

}  // namespace
}  // namespace client::server
