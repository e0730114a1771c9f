#include "common/text/url.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

namespace common::text {
namespace {

TEST(TextUrl, HostKeepsPortOnlyBeforeAPath) {
  struct Case {
    const char* url;
    const char* host;
  };
  const std::vector<Case> cases = {
      {"https://example.com:8443/path", "example.com:8443"},
      {"https://example.com:8443", "example.com"},
      {"http://example.com", "example.com"},
      {"http://a.b/c?d=e:f", "a.b"},
      {"HTTP://example.com/", ""},
      {"ftp://example.com/", ""},
      {"http://", ""},
      {"example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetUrlHost(c.url), c.host) << c.url;
  EXPECT_EQ(GetUrlHost(std::wstring_view(L"http://caf\xE9.fr/x")), L"caf\xE9.fr");
}

TEST(TextUrl, ParameterValueFromQueryOrFragment) {
  struct Case {
    const char* url;
    const char* name;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"http://h/p?a=1&b=2", "b", "2"},
      {"http://h/p?a=1&b=2", "a", "1"},
      {"GET /p?q=cats&x=1 HTTP/1.1", "q", "cats"},
      {"GET /p?q=cats HTTP/1.1", "q", "cats"},  // cut at the blank
      {"http://h/p#tab=3", "tab", "3"},
      {"http://h/p?userid=9", "id", "9"},          // a longer name ending alike matches
      {"http://h/p?a=1", "b", ""},
      {"http://h/p/a=1", "a", ""},                // no query
      {"http://h/p?a=", "a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetUrlParameter(c.url, c.name), c.value) << c.url << " " << c.name;
}

TEST(TextUrl, DottedQuads) {
  struct Case {
    const wchar_t* text;
    std::uint32_t address;
  };
  const std::vector<Case> cases = {
      {L"1.2.3.4", 0x04030201u},
      {L"1..2.3.4", 0x04030201u},
      {L"1.2.3", 0},
      {L"1.2.3.4.5", 0},
      {L"256.1.1.1", 0x01010100u},         // the lowest byte is kept
      {L"99999999999.0.0.1", 0x010000FFu},  // too large reads as the largest 32-bit number
      {L"-1.0.0.0", 0x000000FFu},
      {L"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DottedQuadToAddress(c.text), c.address) << testing::PrintToString(std::wstring(c.text));
  }
  std::uint8_t a = 7, b = 7, c = 7, d = 7;
  EXPECT_FALSE(ParseDottedQuad(L"1.2", a, b, c, d));
  EXPECT_EQ(a, 7);
  EXPECT_TRUE(ParseDottedQuad(L"10.20.30.40", a, b, c, d));
  EXPECT_EQ(d, 40);
}

TEST(TextUrl, StrictDottedQuads) {
  using Bytes = std::array<std::uint8_t, 4>;
  const struct {
    const wchar_t* text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {L"127.0.0.1", Bytes{127, 0, 0, 1}},
      {L"0.0.0.0", Bytes{0, 0, 0, 0}},
      {L"255.255.255.255", Bytes{255, 255, 255, 255}},
      {L"010.2.3.4", Bytes{10, 2, 3, 4}},
      {L"", std::nullopt},
      {L"1.2.3", std::nullopt},
      {L"1.2.3.4.5", std::nullopt},
      {L"1.2.3.256", std::nullopt},
      {L"1..2.3", std::nullopt},
      {L"1.2.3.4 ", std::nullopt},
      {L" 1.2.3.4", std::nullopt},
      {L"-1.2.3.4", std::nullopt},
      {L"0001.2.3.4", std::nullopt},  // a fourth digit is not read as the next piece
      {L"1.2.3.0004", std::nullopt},
      {L"a.b.c.d", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseStrictDottedQuad(c.text), c.bytes) << testing::PrintToString(std::wstring(c.text));
  }
}

}  // namespace
}  // namespace common::text
