#include "client/requests/request_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client::requests {
namespace {

// Records what each handler was asked and answers what the case sets.
class RecordingHandlers : public RequestHandlers {
 public:
  bool block = false;
  int siteCode = 0;
  std::wstring siteExtra;
  std::vector<std::wstring> calls;

  bool CheckProgram(const std::wstring& program, const std::wstring& description) override {
    calls.push_back(L"program " + program + L"|" + description);
    return block;
  }
  void RecordProgramRun(const std::wstring& description, const std::wstring& path) override {
    calls.push_back(L"run " + description + L"|" + path);
  }
  bool CheckProtocol(const std::wstring& text) override {
    calls.push_back(L"protocol " + text);
    return block;
  }
  bool GetEmailControlState() override {
    calls.push_back(L"mailstate");
    return block;
  }
  bool IsBlockedEmailAccount(const std::wstring& account) override {
    calls.push_back(L"account " + account);
    return block;
  }
  bool CheckEmailCorrespondent(const std::wstring& address, bool inbound) override {
    calls.push_back(std::wstring(inbound ? L"from " : L"to ") + address);
    return block;
  }
  std::wstring ProcessExtended(const std::wstring& body) override {
    calls.push_back(L"extended " + body);
    return L"PX:ok";
  }
  int CheckSite(const std::wstring& url, std::wstring& extra) override {
    calls.push_back(L"site " + url);
    extra = siteExtra;
    return siteCode;
  }
};

TEST(RequestProtocolTest, EachKindReachesItsHandlerAndIsWorded) {
  const struct {
    const char* name;
    std::wstring body;
    bool block;
    std::wstring reply;
    std::wstring call;  // empty: no handler is asked
  } cases[] = {
      {"program, no description: the executable", L"AB:5190,notepad.exe", true, L"AB:Y",
       L"program 5190,notepad.exe|notepad.exe"},
      {"program with description", L"AB:80,a.exe\u00F0Editor", false, L"AB:N", L"program 80,a.exe|Editor"},
      {"program, text after a second mark dropped", L"AB:80,a.exe\u00F0Editor\u00F0junk", false, L"AB:N",
       L"program 80,a.exe|Editor"},
      {"program, empty description falls back", L"AB:80,a.exe\u00F0", false, L"AB:N", L"program 80,a.exe|a.exe"},
      {"program without comma", L"AB:a.exe", false, L"AB:N", L"program a.exe|AB:a.exe"},
      {"run report", L"AR:Editor\u00FF/usr/bin/ed\u00FF80", true, L"AR:ok", L"run Editor|/usr/bin/ed"},
      {"run report, path with the mark", L"AR:E\u00FFa\u00FFb\u00FF80", false, L"AR:ok", L"run E|a\u00FFb"},
      {"run report with a single mark", L"AR:Editor\u00FF80", false, L"AR:ok", L"run Editor|"},
      {"run report without marks", L"AR:Editor", false, L"AR:ok", L"run Editor|"},
      {"protocol blocked", L"AF:6", true, L"AF:Y", L"protocol 6"},
      {"protocol allowed", L"AF:17", false, L"AF:N", L"protocol 17"},
      {"protocol monitor", L"AM:whatever", false, L"AM:Y", L""},
      {"mail state, no comma", L"EM:", true, L"EM:Y", L"mailstate"},
      {"mail state, core's form", L"EM:?,", false, L"EM:N", L"mailstate"},
      {"mail account, any case", L"EM:acc,kid@example.com", true, L"EM:Y", L"account kid@example.com"},
      {"mail inbound", L"EM:MSG,i,a@b.c", false, L"EM:N", L"from a@b.c"},
      {"mail upper-case I is outbound", L"EM:MSG,I,a@b.c", false, L"EM:N", L"to a@b.c"},
      {"mail direction of two letters", L"EM:MSG,io,a@b.c", false, L"EM:Y", L""},
      {"mail without direction", L"EM:MSG,", false, L"EM:Y", L""},
      {"extended", L"PX:getclientstate", false, L"PX:ok", L"extended PX:getclientstate"},
      {"kind is case-sensitive: a URL", L"ab:x", false, L"N allowx#", L"site ab:x"},
      {"short body is a URL", L"AB", false, L"N allowx#", L"site AB"},
      {"empty body is a URL", L"", false, L"N allowx#", L"site "},
      {"URL with the core's connection id", L"77\u00F0http://a.b/c", false, L"N allowx#", L"site http://a.b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandlers handlers;
    handlers.block = c.block;
    EXPECT_EQ(DispatchRequest(c.body, handlers), c.reply);
    if (c.call.empty()) {
      EXPECT_TRUE(handlers.calls.empty());
    } else {
      EXPECT_EQ(handlers.calls, std::vector<std::wstring>{c.call});
    }
  }
}

TEST(RequestProtocolTest, UrlVerdictsCarryTheDecisionsExtraText) {
  const struct {
    int code;
    std::wstring extra;
    std::wstring reply;
  } cases[] = {
      {0, L"", L"N allowx#"},       {1, L"", L"N ovr#"},     {2, L"", L"N ovr#"},
      {3, L"&cat=1,40,", L"Y cat&cat=1,40,#"},               {4, L"", L"Y nocat#"},
      {5, L"", L"Y gimg#"},         {6, L"", L"Y ovr#"},     {7, L"", L"Y govr#"},
      {8, L"", L"Y sgn#"},          {9, L"", L"Y norapp#"},  {10, L"", L"Y yt#"},
      {11, L"", L"Y video#"},       {12, L"x", L"Y nocat x#"}, {-1, L"", L"Y nocat#"},
  };
  for (const auto& c : cases) {
    RecordingHandlers handlers;
    handlers.siteCode = c.code;
    handlers.siteExtra = c.extra == L"x" ? L" x" : c.extra;
    EXPECT_EQ(DispatchRequest(L"http://a.b/", handlers), c.reply) << c.code;
  }
}

TEST(RequestProtocolTest, FramingAnswersReplyFirstWithTheIdAsSent) {
  const struct {
    const char* name;
    std::wstring message;  // extracted, without "~~!"
    std::wstring answer;
  } cases[] = {
      {"plain", L"12345!AF:6", L"AF:N!12345~~!"},
      {"id is opaque text", L"x y!AM:", L"AM:Y!x y~~!"},
      {"only the separator: URL check of nothing", L"!", L"N allowx#!~~!"},
      {"no separator: empty id, whole body", L"AF:6", L"AF:N!~~!"},
      {"a '!' in the body stays in the body", L"7!PX:a!b", L"PX:ok!7~~!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandlers handlers;
    EXPECT_EQ(ProcessRequest(c.message, handlers), c.answer);
  }
}

// A framed message is sorted into its kind by the same rule as a body
// alone: each body answers framed exactly as its dispatched reply, with the
// same handler asked.
TEST(RequestProtocolTest, FramedMessagesAreSortedLikeTheirBodies) {
  const struct {
    std::wstring body;
    std::wstring extra;  // the URL decision's marks
  } cases[] = {
      {L"AB:80,a.exe", L""}, {L"AR:E\u00FFp\u00FF80", L""}, {L"AF:6", L""}, {L"AM:x", L""}, {L"EM:?,", L""},
      {L"PX:getclientstate", L""}, {L"ab:x", L""}, {L"PX", L""}, {L"", L""}, {L"::::", L""},
      {L"77\u00F0http://a.b/c", L"&cat=1,40,"}, {L"http://a.b:80/", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.body));
    RecordingHandlers framed;
    framed.siteCode = 3;
    framed.siteExtra = c.extra;
    RecordingHandlers alone = framed;
    EXPECT_EQ(ProcessRequest(L"42!" + c.body, framed), DispatchRequest(c.body, alone) + L"!42~~!");
    EXPECT_EQ(framed.calls, alone.calls);
  }
}

TEST(RequestProtocolTest, StreamAnswersCompleteMessagesInOrderAndKeepsTheTail) {
  RecordingHandlers handlers;
  std::wstring received = L"1!AF:6~~!2!AM:~~!3!AF:";
  std::wstring answers;
  EXPECT_EQ(ProcessReceived(received, answers, handlers), 2);
  EXPECT_EQ(answers, L"AF:N!1~~!AM:Y!2~~!");
  EXPECT_EQ(received, L"3!AF:");  // never answered alone

  // The rest arrives split across reads, the end mark too.
  received += L"17~";
  EXPECT_EQ(ProcessReceived(received, answers, handlers), 0);
  received += L"~!";
  EXPECT_EQ(ProcessReceived(received, answers, handlers), 1);
  EXPECT_EQ(answers, L"AF:N!1~~!AM:Y!2~~!AF:N!3~~!");
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(handlers.calls, (std::vector<std::wstring>{L"protocol 6", L"protocol 17"}));

  std::wstring empty;
  EXPECT_EQ(ProcessReceived(empty, answers, handlers), 0);
}

}  // namespace
}  // namespace client::requests
