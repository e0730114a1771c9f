#include "common/xml/xml_escape.h"

#include <gtest/gtest.h>

#include <string>

#include "common/xml/xml.h"
#include "common/xml/xml_node.h"

namespace common::xml {
namespace {

TEST(XmlEscape, ControlsAndMarkup) {
  using namespace std::string_literals;
  struct Case {
    std::wstring in;
    const wchar_t* plain;   // escapeMarkup = false
    const wchar_t* markup;  // escapeMarkup = true
  } cases[] = {
      {L"a\u0007b"s, L"a b", L"a b"},
      {L"a\0b\0"s, L"ab", L"ab"},
      {L"\t\n\r"s, L"&#9;&#10;&#13;", L"&#9;&#10;&#13;"},
      {L"\u0001\u001f \u007f"s, L"   \u007f", L"   \u007f"},
      {L"x & y"s, L"x & y", L"x &amp; y"},
      {L"<a href=\"u\">'q'</a>"s, L"<a href=\"u\">'q'</a>", L"&lt;a href=&quot;u&quot;&gt;&apos;q&apos;&lt;/a&gt;"},
      {L"\u00e9\u20ac\U0001F600\xD800"s, L"\u00e9\u20ac\U0001F600\xD800", L"\u00e9\u20ac\U0001F600\xD800"},
      {L""s, L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XmlEscape(c.in, false), c.plain);
    EXPECT_EQ(XmlEscape(c.in, true), c.markup);
  }
}

// What the report builders rely on: escaped free text in a built document
// serialises to XML that parses back.
TEST(XmlEscape, EscapedTextKeepsTheDocumentReadable) {
  std::wstring raw;
  for (wchar_t c = 0; c < 128; ++c) raw += c;
  CXML xml;
  CXMLNode* e = xml.AddElement(nullptr, L"e", XmlEscape(raw, false).c_str());
  e->SetAttribute(L"a", XmlEscape(raw, false).c_str());
  CXML back;
  CXMLNode* root = back.LoadXml(xml.GetXml().c_str());
  ASSERT_NE(root, nullptr) << xml.GetXml();
  EXPECT_EQ(root->GetText(), XmlEscape(raw, false));
  EXPECT_EQ(root->GetAttribute(L"a"), XmlEscape(raw, false));
}

}  // namespace
}  // namespace common::xml
