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
      {L"\t\n\r"s, L"\t\n\r", L"&#9;&#10;&#13;"},
      {L"\u0001\u001f \u007f"s, L"   \u007f", L"   \u007f"},
      {L"x & y"s, L"x & y", L"x &amp; y"},
      {L"<a href=\"u\">'q'</a>"s, L"<a href=\"u\">'q'</a>", L"&lt;a href=&quot;u&quot;&gt;&apos;q&apos;&lt;/a&gt;"},
      {L"\u00e9\u20ac\U0001F600"s, L"\u00e9\u20ac\U0001F600", L"\u00e9\u20ac\U0001F600"},
      // What XML cannot hold becomes U+FFFD; a pair held as two units is joined.
      {L"a\xFFFE\xFFFF\xD800x\xDFFFy"s, L"a\xFFFD\xFFFD\xFFFDx\xFFFDy", L"a\xFFFD\xFFFD\xFFFDx\xFFFDy"},
      {L"\xDBFF"s, L"\xFFFD", L"\xFFFD"},
      {std::wstring{L'x', static_cast<wchar_t>(0x110000)}, L"x\xFFFD", L"x\xFFFD"},
      {L"\xD83D\xDE00\xE000\xFFFD"s, L"\U0001F600\xE000\xFFFD", L"\U0001F600\xE000\xFFFD"},
      {L""s, L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XmlEscape(c.in, false), c.plain);
    EXPECT_EQ(XmlEscape(c.in, true), c.markup);
  }
}

// What the report builders rely on: free text escaped and stored through the
// document, as element text and as attribute value, serialises to XML that
// parses back to the text as written (controls aside), with nothing escaped
// twice.
TEST(XmlEscape, EscapedTextReadsBackThroughTheDocument) {
  using namespace std::string_literals;
  std::wstring ascii;
  for (wchar_t c = 0; c < 128; ++c) ascii += c;
  struct Case {
    std::wstring in;
    std::wstring back;
  } cases[] = {
      {L"a\tb\nc\r\nd"s, L"a\tb\nc\r\nd"s},
      {L"  lead and trail\t "s, L"  lead and trail\t "s},
      {L"<&> \"q\" 'a' &amp; &#9;"s, L"<&> \"q\" 'a' &amp; &#9;"s},
      {L"a\0b\u0007c"s, L"ab c"s},
      {L"\u00e9\u20ac\U0001F600 \xD83D\xDE00"s, L"\u00e9\u20ac\U0001F600 \U0001F600"s},
      {L"x\xFFFEy\xFFFFz\xD800\xDC00\xDC00"s, L"x\xFFFDy\xFFFDz\U00010000\xFFFD"s},
  };
  for (const Case& c : cases) {
    const std::wstring escaped = XmlEscape(c.in, false);
    CXML xml;
    CXMLNode* e = xml.AddElement(nullptr, L"e", escaped.c_str());
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->SetAttribute(L"a", escaped.c_str()));
    CXML back;
    CXMLNode* root = back.LoadXml(xml.GetXml().c_str());
    ASSERT_NE(root, nullptr) << xml.GetXml();
    EXPECT_EQ(root->GetText(), c.back);
    EXPECT_EQ(root->GetAttribute(L"a"), c.back);
  }

  // Every unit below 128: only the controls change.
  const std::wstring escaped = XmlEscape(ascii, false);
  CXML xml;
  CXMLNode* e = xml.AddElement(nullptr, L"e", escaped.c_str());
  e->SetAttribute(L"a", escaped.c_str());
  CXML back;
  CXMLNode* root = back.LoadXml(xml.GetXml().c_str());
  ASSERT_NE(root, nullptr) << xml.GetXml();
  EXPECT_EQ(root->GetText(), escaped);
  EXPECT_EQ(root->GetAttribute(L"a"), escaped);
  EXPECT_EQ(escaped.substr(31), ascii.substr(32));  // NUL dropped
}

}  // namespace
}  // namespace common::xml
