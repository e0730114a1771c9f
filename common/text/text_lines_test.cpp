#include "common/text/text_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common::text {
namespace {

std::wstring LineBeforeIssuer(const std::string& text) {
  CTextLines lines;
  lines.SetText(text.data(), text.size());
  return lines.GetLineBeforeIssuer();
}

TEST(TextLines, SplitsAtLineFeedsDroppingEmptyPieces) {
  CTextLines lines;
  EXPECT_TRUE(lines.IsEmpty());
  const std::string text = "a\r\n\n\nb\n\xE9\n";
  lines.SetText(text.data(), text.size());
  EXPECT_FALSE(lines.IsEmpty());
  EXPECT_EQ(lines.Lines(), (std::vector<std::wstring>{L"a\r", L"b", L"\xE9"}));
  lines.SetText("\n\n", 2);
  EXPECT_TRUE(lines.IsEmpty());
  lines.SetText(nullptr, 5);
  EXPECT_TRUE(lines.Lines().empty());
}

TEST(TextLines, FindsTheCommonNameBeforeIssuer) {
  struct Case {
    std::string text;
    std::wstring name;
  };
  const std::vector<Case> cases = {
      {"Subject:\r\n  C=US\r\n  www.example.com \r\nissuer:\r\n  CA\r\n", L"www.example.com"},
      {"Subject:\nCN\nIssuer: \nX\nIssuer:\n", L"CN"},
      {"Issuer:\nX\n", L""},
      {"Subject:\nCN\n", L""},
      {"", L""},
      {"a\nIssuer:x\n", L""},  // "Issuer:x" is not the issuer line
  };
  for (const auto& c : cases) EXPECT_EQ(LineBeforeIssuer(c.text), c.name) << c.text;
}

}  // namespace
}  // namespace common::text
