#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "common/xml/xml.h"
#include "common/xml/xml_com_error.h"
#include "common/xml/xml_node.h"

namespace {
using common::xml::XmlComError;

// Which child a search found, by its "n" attribute; "-" for none.
std::wstring Which(CXMLNode* h) { return h != nullptr ? h->GetAttribute(L"n") : L"-"; }

class CXmlSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = m_xml.LoadXml(
        L"<list n='root' id='r'>"
        L"<item n='1' ID='abc'>one</item>"
        L"<Item n='2' id='ABC'>one</Item>"
        L"<item n='3' Id='abc'>two</item>"
        L"<item n='4' key='K'>t<!--c-->wo<sub>x</sub></item>"
        L"<item n='5'><![CDATA[three]]></item>"
        L"<item n='6' key='k'>two</item>"
        L"</list>");
    ASSERT_NE(m_root, nullptr);
  }
  CXML m_xml;
  CXMLNode* m_root = nullptr;
};

TEST_F(CXmlSearch, NameAndTextSearches) {
  struct Case {
    const char* what;
    std::function<CXMLNode*()> search;
    const wchar_t* found;
  } cases[] = {
      {"exact name", [&] { return m_xml.FindChildByName(m_root, L"item"); }, L"1"},
      {"name is case-sensitive", [&] { return m_xml.FindChildByName(m_root, L"Item"); }, L"2"},
      {"no such name", [&] { return m_xml.FindChildByName(m_root, L"ITEM"); }, L"-"},
      {"null parent is the document", [&] { return m_xml.FindChildByName(nullptr, L"list"); }, L"root"},
      {"direct text", [&] { return m_xml.FindChildByText(m_root, L"item", L"two"); }, L"3"},
      {"text around a comment joins", [&] { return m_xml.FindChildByText(m_root, L"item", L"two"); }, L"3"},
      {"CDATA is not direct text", [&] { return m_xml.FindChildByText(m_root, L"item", L"three"); }, L"-"},
      {"grandchild text is not", [&] { return m_xml.FindChildByText(m_root, L"item", L"twox"); }, L"-"},
      {"empty direct text", [&] { return m_xml.FindChildByText(m_root, L"item", L""); }, L"5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Which(c.search()), c.found) << c.what;

  std::vector<std::wstring> twos;
  for (CXMLNode* h : m_xml.FindChildrenByText(m_root, L"item", L"two")) twos.push_back(Which(h));
  EXPECT_EQ(twos, (std::vector<std::wstring>{L"3", L"4", L"6"}));
}

TEST_F(CXmlSearch, AttributeSearches) {
  struct Case {
    const char* what;
    std::function<CXMLNode*()> search;
    const wchar_t* found;
  } cases[] = {
      // Element names in any case; "id" finds "ID" and "id", never "Id".
      {"folded id, exact value", [&] { return m_xml.FindChildByAttribute(m_root, L"ITEM", L"Id", L"abc"); }, L"1"},
      {"exact value", [&] { return m_xml.FindChildByAttribute(m_root, L"item", L"id", L"ABC"); }, L"2"},
      {"value case matters", [&] { return m_xml.FindChildByAttribute(m_root, L"item", L"key", L"k"); }, L"6"},
      {"mixed-case stored name", [&] { return m_xml.FindChildByAttribute(m_root, L"item", L"n", L"3"); }, L"3"},
      {"null parent reaches the root", [&] { return m_xml.FindChildByAttribute(nullptr, L"LIST", L"id", L"r"); },
       L"root"},
      {"no case in the value", [&] { return m_xml.FindChildByAttributeNoCase(m_root, L"item", L"KEY", L"k"); }, L"4"},
      {"no case, folded id", [&] { return m_xml.FindChildByAttributeNoCase(m_root, L"item", L"id", L"ABC"); }, L"1"},
      {"null parent: the root's children",
       [&] { return m_xml.FindChildByAttributeNoCase(nullptr, L"item", L"n", L"2"); }, L"2"},
      {"null parent never the root",
       [&] { return m_xml.FindChildByAttributeNoCase(nullptr, L"list", L"id", L"r"); }, L"-"},
      {"text and attribute, value in any case",
       [&] { return m_xml.FindChildByTextAndAttribute(m_root, L"item", L"two", L"key", L"K"); }, L"4"},
      {"text and attribute, exact attribute name",
       [&] { return m_xml.FindChildByTextAndAttribute(m_root, L"item", L"one", L"id", L"abc"); }, L"-"},
  };
  for (const Case& c : cases) EXPECT_EQ(Which(c.search()), c.found) << c.what;
}

TEST(CXmlSearchHandles, AChildWithoutAHandleEndsTheSearchWithNull) {
  CXML xml;
  CXMLNode* list = xml.AddElement(nullptr, L"list", nullptr);
  // An element put in place through the document itself has no handle.
  auto doc = xml.GetDocument();
  platform::xml::Node bare = doc->CreateElement(L"item");
  ASSERT_TRUE(bare.AppendChild(doc->CreateText(L"same")));
  ASSERT_TRUE(bare.SetAttribute(L"k", L"v"));
  ASSERT_TRUE(list->GetElement().AppendChild(bare));
  CXMLNode* handled = xml.AddElement(list, L"item", L"same");
  handled->SetAttribute(L"k", L"V");

  EXPECT_EQ(xml.FindChildByName(list, L"item"), nullptr);
  EXPECT_EQ(xml.FindChildByText(list, L"item", L"same"), nullptr);
  EXPECT_EQ(xml.FindChildByAttribute(list, L"item", L"k", L"v"), nullptr);
  EXPECT_EQ(xml.FindChildrenByText(list, L"item", L"same"), std::vector<CXMLNode*>{handled});
  EXPECT_EQ(xml.FindChildByTextAndAttribute(list, L"item", L"same", L"k", L"v"), handled);
  EXPECT_EQ(list->GetChildren(), std::vector<CXMLNode*>{handled});
  EXPECT_EQ(list->FindChild(L"ITEM"), nullptr);
  xml.RebuildHandles();
  EXPECT_EQ(xml.GetRoot()->GetChildren().size(), 2u);
}

TEST(CXmlSearchHandles, FindChildByAttributeNoCaseNeedsADocumentToStartFrom) {
  CXML xml;
  try {
    xml.FindChildByAttributeNoCase(nullptr, L"a", L"b", L"c");
    ADD_FAILURE() << "no error raised";
  } catch (const XmlComError& e) {
    EXPECT_EQ(e.Error(), E_POINTER);
  }
  ASSERT_EQ(xml.LoadXml(L"<?xml version='1.0'?><r><a b='c'/></r>"), nullptr);
  EXPECT_EQ(xml.FindChildByAttributeNoCase(nullptr, L"a", L"b", L"c"), nullptr);  // the declaration comes first
  EXPECT_EQ(xml.FindChildByAttribute(nullptr, L"r", L"x", L""), xml.GetHandles()[0]);
}

TEST_F(CXmlSearch, ValuesReadAsTheCallersExpect) {
  CXMLNode* e = m_xml.AddElement(m_root, L"e", nullptr);
  struct IntCase {
    const wchar_t* value;
    std::int32_t expected;
  } ints[] = {{L"12abc", 12},          {L"", 0},
              {L" \t-7", -7},         {L"\n -7 ", -7},
              {L"+3", 3},             {L"1 2", 1},
              {L"abc", 0},             {L"- 5", 0},
              {L"2147483647", INT_MAX}, {L"99999999999", INT_MAX},
              {L"-2147483648", INT_MIN}, {L"-99999999999", INT_MIN},
              {L"0x10", 0},            {L"007", 7}};
  for (const IntCase& c : ints) {
    ASSERT_TRUE(e->SetAttribute(L"v", c.value));
    EXPECT_EQ(e->GetAttributeInt(L"v"), c.expected) << c.value;
  }
  EXPECT_EQ(e->GetAttributeInt(L"missing"), 0);

  for (const wchar_t* yes : {L"true", L"TRUE", L"True"}) {
    ASSERT_TRUE(e->SetAttribute(L"b", yes));
    EXPECT_TRUE(e->GetAttributeBool(L"b")) << yes;
  }
  for (const wchar_t* no : {L"1", L"yes", L" true", L"truee", L""}) {
    ASSERT_TRUE(e->SetAttribute(L"b", no));
    EXPECT_FALSE(e->GetAttributeBool(L"b")) << no;
  }
  EXPECT_FALSE(e->GetAttributeBool(L"missing"));

  CXMLNode* item = m_xml.FindChildByName(m_root, L"item");
  EXPECT_EQ(item->GetAttribute(L"id"), L"");  // exact name only
  EXPECT_EQ(item->GetAttribute(L"ID"), L"abc");
  EXPECT_EQ(m_xml.GetNodeAttribute(item, L"Id"), L"abc");  // folded
  EXPECT_EQ(m_xml.GetNodeAttribute(nullptr, L"id"), L"");
  EXPECT_EQ(m_xml.GetNodeName(item), L"item");
  EXPECT_EQ(m_xml.GetNodeName(nullptr), L"");
  EXPECT_EQ(item->GetText(), L"one");
  EXPECT_EQ(item->GetXml(), L"<item n=\"1\" ID=\"abc\">one</item>");
  std::vector<std::wstring> kids;
  for (CXMLNode* h : m_root->GetChildren()) kids.push_back(Which(h));
  EXPECT_EQ(kids, (std::vector<std::wstring>{L"1", L"2", L"3", L"4", L"5", L"6", L""}));  // e has no n
  EXPECT_EQ(Which(m_root->FindChild(L"ITEM")), L"1");
}

TEST_F(CXmlSearch, SelectSingleNodeGivesElementsWithHandlesOnly) {
  struct Case {
    CXMLNode* from;
    const wchar_t* query;
    const wchar_t* found;
  } cases[] = {
      {m_root, L"item[@key='k']", L"6"},
      {m_root, L"//sub/..", L"4"},
      {m_root, L"*[2]", L"2"},
      {m_root, L"item/@n", L"-"},          // an attribute
      {m_root, L"item[1]/text()", L"-"},   // text
      {m_root, L"count(item)", L"-"},      // not a node set
      {m_root, L"item[", L"-"},            // not XPath
      {m_root, L"nothing", L"-"},
      {nullptr, L"item", L"-"},
  };
  for (const Case& c : cases) EXPECT_EQ(Which(m_xml.SelectSingleNode(c.from, c.query)), c.found) << c.query;
  CXMLNode empty;
  EXPECT_EQ(m_xml.SelectSingleNode(&empty, L"*"), nullptr);
}

}  // namespace
