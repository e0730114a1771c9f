#include "core/service/helpers/core_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::service {
namespace {

TEST(CoreUrl, Host) {
  struct Case {
    const char* url;
    const char* host;
  };
  const std::vector<Case> cases = {
      {"http://example.com", "example.com"},
      {"http://example.com:8080/p", "example.com:8080"},  // port and path: the port stays
      {"https://example.com:8443", "example.com"},
      {"ftp://example.com/", ""},
      {"Http://example.com/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetUrlHost(c.url), c.host) << c.url;
}

TEST(CoreUrl, QueryParameter) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"GET /search?q=cats&safe=off HTTP/1.1", "safe", "off"},
      {"GET /search?q=cats HTTP/1.1", "q", "cats"},
      {"http://h/#q=x", "q", "x"},
      {"http://h/?aq=1&q=2", "q", "1"},  // the first "q=", also inside "aq="
      {"http://h/p", "q", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetQueryParameter(c.text, c.name), c.value) << c.text;
}

TEST(CoreUrl, Base64StopsAtFirstPadOrStranger) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"dXNlcjpwYXNz", "user:pass"},
      {"QQ==QUJD", "A"},     // "=" in the middle ends the data
      {"QUI", "AB"},         // three characters give two bytes
      {"QUJDR", "ABC"},      // one leftover character gives none
      {"QU JD", "A"},        // a blank ends it too
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64String(c.text), c.bytes) << c.text;
}

TEST(CoreUrl, PercentDecode) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"a%2Fb", "a/b"},
      {"%2f", "/"},              // three characters left: decoded
      {"100%", "100%"},          // a "%" among the last two stays
      {"a%2", "a%2"},
      {"%zz%41", "%zzA"},        // a "%" before non-digits stays
      {"%%41", "%A"},
      {"%\xC1" "1", "%\xC1" "1"},  // bytes from 0x80 up are no digits
      {"%00x", std::string("\0x", 2)},
      {"plain", "plain"},
      {"", ""},
      {"%", "%"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.text), c.decoded) << c.text;
}

TEST(CoreUrl, IPv4Address) {
  struct Case {
    const wchar_t* text;
    bool ok;
    std::uint8_t b[4];
  };
  const std::vector<Case> cases = {
      {L"192.168.1.20", true, {192, 168, 1, 20}},
      {L"256.1.2.3", true, {0, 1, 2, 3}},  // low byte of 256
      {L"1..2.3.4", true, {1, 2, 3, 4}},   // empty pieces are not pieces
      {L"1.2.3", false, {}},
      {L"1.2.3.4.5", false, {}},
      {L"", false, {}},
  };
  for (const auto& c : cases) {
    NrvFire::FW_ADDRESS address;
    address.bytes[0] = 77;
    EXPECT_EQ(ParseIPv4Address(c.text, address), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(address.ipVersion, NrvFire::FW_IP_VERSION_4);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(address.bytes[i], c.b[i]) << c.text;
    } else {
      EXPECT_EQ(address.bytes[0], 77) << "untouched on failure";
      EXPECT_EQ(address.ipVersion, 0);
    }
  }
}

}  // namespace
}  // namespace core::service
