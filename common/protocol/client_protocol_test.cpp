#include "common/protocol/client_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/text/conversions.h"
#include "platform/text/codec.h"

namespace common::protocol {
namespace {

TEST(ClientProtocolTest, RequestRoundTripsThroughTheAnsweringEnd) {
  struct Case {
    std::uint32_t id;
    std::wstring body;
  };
  const Case cases[] = {
      {0, L""},
      {100, L"PX:getclientstate"},
      {6500098, L"12\u00F0http://example.com/a?b=c!d"},  // "!" inside the body stays in the body
      {std::numeric_limits<std::uint32_t>::max(), L"AR:x\u00FFy\u00FF80"},
  };
  for (const Case& c : cases) {
    const std::wstring message = BuildClientRequest(c.id, c.body);
    EXPECT_EQ(message, std::to_wstring(c.id) + L"!" + c.body + L"~~!");
    ClientRequest request;
    ASSERT_TRUE(ParseClientRequest(message, request)) << message;
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(ParseMessageId(request.id), c.id);

    const std::wstring answer = FormatReply(L"N allowx#", request.id);
    EXPECT_EQ(AnswerReply(answer), L"N allowx#");
    EXPECT_TRUE(AnswerMatchesId(answer, c.id));
    EXPECT_FALSE(AnswerMatchesId(answer, c.id + 1));
  }
}

TEST(ClientProtocolTest, AnsweringEndRefusesMessagesWithoutTheirMarks) {
  ClientRequest request{L"keep", L"keep"};
  EXPECT_FALSE(ParseClientRequest(L"", request));
  EXPECT_FALSE(ParseClientRequest(L"12!PX:login", request));      // no end mark
  EXPECT_FALSE(ParseClientRequest(L"12~~", request));              // end mark cut short
  EXPECT_FALSE(ParseClientRequest(L"PX:login~~!", request));       // no id separator before the end
  EXPECT_FALSE(ParseClientRequest(L"PX:login~~!12!x", request));   // the "!" after the end does not count
  EXPECT_EQ(request.id, L"keep");
  EXPECT_EQ(request.body, L"keep");

  std::wstring text = L"keep";
  EXPECT_FALSE(ExtractRequest(L"1!x", text));
  EXPECT_EQ(text, L"keep");
  std::wstring id = L"keep";
  std::wstring body = L"keep";
  EXPECT_FALSE(SplitRequestId(L"no separator", id, body));
  EXPECT_EQ(id, L"keep");
  EXPECT_EQ(body, L"keep");
}

TEST(ClientProtocolTest, AnsweringEndCutsAtTheFirstMarks) {
  // The first "~~!" ends the request even when a body held one; the first "!"
  // ends the id. Both ends rely on this, so it is fixed here.
  ClientRequest request;
  ASSERT_TRUE(ParseClientRequest(L"7!a~~!b~~!", request));
  EXPECT_EQ(request.id, L"7");
  EXPECT_EQ(request.body, L"a");
  ASSERT_TRUE(ParseClientRequest(L"!~~!", request));
  EXPECT_EQ(request.id, L"");
  EXPECT_EQ(request.body, L"");
  ASSERT_TRUE(ParseClientRequest(L"x y!z~~!", request));  // an id that is no number is echoed as it came
  EXPECT_EQ(request.id, L"x y");
  EXPECT_EQ(FormatReply(L"AB:N", request.id), L"AB:N!x y~~!");
}

TEST(ClientProtocolTest, TakeRequestMovesWholeMessagesOffTheFrontOfAStream) {
  const struct {
    std::wstring text;
    bool taken;
    std::wstring request;
    std::wstring rest;
  } cases[] = {
      {L"1!a~~!2!b~~!", true, L"1!a", L"2!b~~!"},
      {L"1!a~~!2!b", true, L"1!a", L"2!b"},
      {L"~~!", true, L"", L""},
      {L"1!a~~", false, L"keep", L"1!a~~"},  // a tail waits for the rest of its end mark
      {L"", false, L"keep", L""},
  };
  for (const auto& c : cases) {
    std::wstring text = c.text;
    std::wstring request = L"keep";
    EXPECT_EQ(TakeRequest(text, request), c.taken) << c.text;
    EXPECT_EQ(request, c.request) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(ClientProtocolTest, AnswerReplyDropsOnlyAWellFormedTrailer) {
  const struct {
    std::wstring answer;
    std::wstring reply;
  } cases[] = {
      {L"N allowx#!123~~!", L"N allowx#"},
      {L"65540!7~~!", L"65540"},
      {L"a!b!9~~!", L"a!b"},
      {L"!5~~!", L""},
      {L"PX:ok", L"PX:ok"},                          // no trailer at all
      {L"abc~~!", L"abc~~!"},                        // no id
      {L"x!~~!", L"x!~~!"},                          // empty id
      {L"123~~!", L"123~~!"},                        // digits without the "!"
      {L"x!1a~~!", L"x!1a~~!"},                      // not only digits
      {L"x!12345678901~~!", L"x!12345678901~~!"},    // more digits than an id has
      {L"", L""},
      {L"~~!", L"~~!"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerReply(c.answer), c.reply) << c.answer;
}

TEST(ClientProtocolTest, AnswerReadersLookAtTheFront) {
  EXPECT_EQ(AnswerCharAt(L"AB:Y!1~~!", 3), L'Y');
  EXPECT_EQ(AnswerCharAt(L"AB:", 3), L'\0');
  EXPECT_EQ(AnswerCharAt(L"", 0), L'\0');
  EXPECT_TRUE(AnswerStartsWith(L"PX:ok!5~~!", L"PX:ok"));
  EXPECT_FALSE(AnswerStartsWith(L"PX:o", L"PX:ok"));
  EXPECT_TRUE(AnswerStartsWith(L"", L""));

  const struct {
    std::wstring answer;
    std::int32_t number;
  } numbers[] = {
      {L"65540!12~~!", 65540},
      {L"PX:ok!12~~!", 0},
      {L"", 0},
      {L"  -5x", -5},
      {L"+7", 7},
      {L"\t42!1~~!", 42},
      {L"2147483647", 2147483647},
      {L"2147483648", std::numeric_limits<std::int32_t>::max()},
      {L"99999999999999999999999999999999", std::numeric_limits<std::int32_t>::max()},
      {L"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {L"-99999999999999999999999999", std::numeric_limits<std::int32_t>::min()},
      {L"- 5", 0},
  };
  for (const auto& c : numbers) EXPECT_EQ(AnswerLeadingNumber(c.answer), c.number) << c.answer;
}

// The bytes on the pipe are those of the wide road, byte for byte, and the
// body comes back out of them.
TEST(ClientProtocolTest, Utf16LeRequestIsTheWideRequestsBytes) {
  struct Case {
    std::uint32_t id;
    std::string ansi;  // joined pieces
  };
  const Case cases[] = {
      {101, ""},
      {6500098, "12\xF0http://www.example.test/a?b=c!d~~!e"},
      {std::numeric_limits<std::uint32_t>::max(), "-5\xF0http://x.test/\x80\x81\x9F\xFF"},  // code page's own characters
      {7, std::string("1\xF0http://x.test/a\0b", 19)},  // read up to the NUL
      {8, std::string("x\0http://x.test/abcdef", 22)},  // a NUL in the first piece ends the body there
  };
  for (const Case& c : cases) {
    const std::string wide = platform::text::WideToUtf16Le(BuildClientRequest(c.id, common::text::AnsiToWide(c.ansi)));
    const std::string_view all(c.ansi);
    const std::size_t half = all.size() / 2;
    EXPECT_EQ(BuildClientRequestUtf16Le(c.id, {all.substr(0, half), all.substr(half)}), wide) << c.ansi;
    EXPECT_EQ(BuildClientRequestUtf16Le(c.id, common::text::AnsiToWide(c.ansi)), wide) << c.ansi;
    EXPECT_EQ(ClientRequestBodyOfUtf16Le(c.id, wide), common::text::AnsiToWide(c.ansi)) << c.ansi;
  }
  EXPECT_EQ(BuildClientRequestUtf16Le(5, std::wstring_view(L"\U0001F600")),
            platform::text::WideToUtf16Le(L"5!\U0001F600~~!"));
  // A wide body in pieces gives the bytes of the joined body.
  const std::wstring outside(1, static_cast<wchar_t>(0x110000));  // above U+10FFFF
  const std::wstring_view pieces[] = {L"AB:443,", L"", L"caf\u00E9\U0001F600", L"\u00F0", outside, L"42"};
  std::wstring joined;
  for (std::wstring_view piece : pieces) joined += piece;
  EXPECT_EQ(BuildClientRequestUtf16Le(9, {pieces[0], pieces[1], pieces[2], pieces[3], pieces[4], pieces[5]}),
            platform::text::WideToUtf16Le(BuildClientRequest(9, joined)));
  EXPECT_EQ(BuildClientRequestUtf16Le(9, std::initializer_list<std::wstring_view>{}),
            platform::text::WideToUtf16Le(BuildClientRequest(9, L"")));
  EXPECT_EQ(ClientRequestBodyOfUtf16Le(5, "x"), L"");
}

// Reading an answer's bytes gives what reading its wide text gives.
TEST(ClientProtocolTest, Utf16LeAnswerReadersMatchTheWideReaders) {
  const std::wstring answers[] = {
      L"",
      L"Y cat&cat=3,#!101~~!",
      L"N allowx#!101~~!",
      L"Y",
      L"Y xy",
      std::wstring(L"Y ab\0cd#", 9),        // cut at the NUL
      std::wstring(L"\0Y cat#", 7),          // empty as ANSI text
      L"Y \u20AC\u4E00\U0001F600#",       // code page, none, a pair
      L"\U0001F600Y cat#",                  // a pair counts as one character
      L"\xD800Y cat",                       // a lone surrogate stays one
  };
  for (const std::wstring& answer : answers) {
    std::string bytes = platform::text::WideToUtf16Le(answer);
    for (int odd = 0; odd < 2; ++odd) {
      const std::wstring decoded = platform::text::Utf16LeToWide(bytes);
      const std::string ansi = common::text::WideToAnsi(decoded);
      for (std::size_t pos = 0; pos < 4; ++pos) {
        EXPECT_EQ(AnswerCharAtUtf16Le(bytes, pos), AnswerCharAt(decoded, pos));
      }
      EXPECT_EQ(AnswerAnsiUtf16Le(bytes), ansi);
      const std::string rest = ansi.size() > 2 ? ansi.substr(2) : std::string();
      EXPECT_EQ(AnswerAnsiUtf16Le(bytes, 2, L'#'), rest.substr(0, rest.find('#')));
      bytes.push_back('\x41');  // a final odd byte is not a character
    }
  }
}

TEST(ClientProtocolTest, ParseMessageIdAcceptsOnlyPlainDecimal) {
  const struct {
    std::wstring text;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {L"0", 0u},
      {L"100", 100u},
      {L"4294967295", 4294967295u},
      {L"4294967296", std::nullopt},
      {L"00000000001", std::nullopt},  // eleven characters
      {L"", std::nullopt},
      {L"-1", std::nullopt},
      {L" 1", std::nullopt},
      {L"1x", std::nullopt},
      {L"\u0661", std::nullopt},  // an Arabic-Indic digit is no decimal digit here
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMessageId(c.text), c.id) << c.text;
}

}  // namespace
}  // namespace common::protocol
