#include "common/text/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace common::text {
namespace {

TEST(TextBase64, DecodesUntilTheFirstStranger) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWE", "Ma"},
      {"T", ""},
      {"TQ==TWFu", "M"},       // stops at the first "="
      {"TW Fu", "M"},          // and at a blank
      {"+/+/", "\xFB\xFF\xBF"},
      {"", ""},
      {"\xFF" "TWFu", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace common::text
