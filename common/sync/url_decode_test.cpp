#include "common/sync/url_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace common::sync {
namespace {

TEST(UrlDecodeValueTest, DecodesOnlyCompleteHexEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a%41b", "aAb"},
      {"%41", "A"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"abc%", "abc%"},
      {"ab%4", "ab%4"},
      {"%", "%"},
      {"", ""},
      {"a+b", "a+b"},
      {"%2B%2b", "++"},
      {"%e9t%C3%A9", "\xE9t\xC3\xA9"},
      {"%00x", std::string("\0x", 2)},
      {"%%41", "%A"},
      {"%4%41", "%4A"},
      {"%G1%1G", "%G1%1G"},
      {"%\xB1\xB2", "%\xB1\xB2"},  // high bytes are never digits
      {"100%25", "100%"},
      {"%41%42%43", "ABC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UrlDecodeValue(c.in), c.out) << "input \"" << c.in << "\"";
  }
}

}  // namespace
}  // namespace common::sync
