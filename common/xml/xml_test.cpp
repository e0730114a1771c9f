#include "common/xml/xml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/xml/xml_com_error.h"
#include "common/xml/xml_escape.h"
#include "common/xml/xml_node.h"
#include "tests/testkit/test_root.h"

namespace {
namespace fs = std::filesystem;
using common::xml::XmlComError;

HRESULT ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const XmlComError& e) {
    return e.Error();
  }
  return S_OK;
}

std::vector<std::wstring> Names(const std::vector<CXMLNode*>& handles) {
  std::vector<std::wstring> names;
  for (CXMLNode* h : handles) names.push_back(h->GetName());
  return names;
}

TEST(CXml, BindsLibxml2AsTheSixPointZeroGeneration) {
  CXML xml;
  EXPECT_EQ(xml.GetParserVersion(), CXML::kParserVersion60);
  EXPECT_NE(xml.GetDocument(), nullptr);
  EXPECT_EQ(xml.GetXml(), L"");
  EXPECT_EQ(xml.GetRoot(), nullptr);
}

TEST(CXml, WithoutAParserEveryDocumentOperationRaisesInvalidPointer) {
  CXML xml{CXML::NoParser{}};
  EXPECT_EQ(xml.GetParserVersion(), CXML::kParserNone);
  EXPECT_EQ(xml.GetDocument(), nullptr);
  const std::function<void()> operations[] = {
      [&] { xml.LoadXml(L"<a/>"); },
      [&] { xml.GetXml(); },
      [&] { xml.GetRoot(); },
      [&] { xml.AddElement(nullptr, L"a", nullptr); },
      [&] { xml.RebuildHandles(); },
      [&] { xml.FindChildByName(nullptr, L"a"); },
      [&] { xml.Save(L"x.xml"); },
  };
  for (const auto& op : operations) EXPECT_EQ(ErrorOf(op), E_POINTER);
  EXPECT_EQ(xml.LoadFile(L"/no/such/file.xml"), nullptr);  // existence test comes first
  EXPECT_EQ(xml.FindHandle(platform::xml::Node()), nullptr);
}

TEST(CXml, LoadGivesTheRootAndHandlesInDocumentOrder) {
  CXML xml;
  CXMLNode* a = xml.LoadXml(L"<a>x<b><c/></b><!--n--><d/></a>");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetName(), L"a");
  EXPECT_EQ(Names(xml.GetHandles()), (std::vector<std::wstring>{L"a", L"b", L"c", L"d"}));
  EXPECT_EQ(xml.GetRoot(), a);
  EXPECT_EQ(xml.GetFirstChild(a), nullptr);  // the first child is text
  CXMLNode* b = xml.GetHandles()[1];
  EXPECT_EQ(xml.GetNextSibling(b), nullptr);  // a comment follows b
  EXPECT_EQ(xml.GetFirstChild(b)->GetName(), L"c");
  CXMLNode empty;
  EXPECT_EQ(xml.GetFirstChild(&empty), nullptr);
  EXPECT_EQ(xml.GetNextSibling(nullptr), nullptr);
}

TEST(CXml, RootIsNullWhenSomethingElseComesFirst) {
  for (const wchar_t* text : {L"<?xml version=\"1.0\"?><r/>", L"<!--c--><r/>", L"<?pi x?><r/>"}) {
    CXML xml;
    EXPECT_EQ(xml.LoadXml(text), nullptr) << text;
    EXPECT_EQ(Names(xml.GetHandles()), std::vector<std::wstring>{L"r"}) << text;
    EXPECT_NE(xml.GetXml().find(L"<r/>"), std::wstring::npos) << text;
  }
}

TEST(CXml, FailedLoadsKeepDocumentAndHandles) {
  CXML xml;
  CXMLNode* root = xml.LoadXml(L"<kept><child/></kept>");
  ASSERT_NE(root, nullptr);
  const std::vector<CXMLNode*> before = xml.GetHandles();
  for (const wchar_t* bad : {L"<a>", L"", L"<a/><b/>", L"<!DOCTYPE a><a/>",
                             L"<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>"}) {
    EXPECT_EQ(xml.LoadXml(bad), nullptr) << bad;
  }
  EXPECT_EQ(xml.LoadXml(nullptr), nullptr);
  EXPECT_EQ(xml.LoadFile(L"/no/such/file.xml"), nullptr);
  EXPECT_EQ(xml.LoadFile(nullptr), nullptr);
  EXPECT_EQ(xml.GetHandles(), before);
  EXPECT_EQ(root->GetName(), L"kept");
  EXPECT_EQ(xml.GetXml(), L"<kept><child/></kept>\n");
}

TEST(CXml, AFileThatDoesNotParseLeavesAnEmptyDocument) {
  const fs::path dir = testkit::MakeTempDir("cxml");
  std::ofstream(dir / "bad.xml") << "<a>";
  std::ofstream(dir / "doctype.xml") << "<!DOCTYPE a SYSTEM \"a.dtd\"><a/>";
  for (const char* name : {"bad.xml", "doctype.xml"}) {
    CXML xml;
    ASSERT_NE(xml.LoadXml(L"<kept/>"), nullptr);
    EXPECT_EQ(xml.LoadFile((dir / name).wstring().c_str()), nullptr);
    EXPECT_EQ(xml.GetXml(), L"");
    EXPECT_TRUE(xml.GetHandles().empty());
    EXPECT_EQ(xml.LoadFileXml((dir / name).wstring().c_str()), L"");
  }
}

TEST(CXml, BuildSaveLoadRoundTrip) {
  const fs::path file = testkit::MakeTempDir("cxml") / "report.xml";
  const std::wstring note = common::xml::XmlEscape(L"a\tb\u0007 <&> \"q\" \u00e9\u20ac\0", false);
  CXML xml;
  CXMLNode* report = xml.AddElement(nullptr, L"report", nullptr);
  CXMLNode* site = xml.AddElement(report, L"site", L"example.com");
  ASSERT_TRUE(site->SetAttributeInt(L"blocked", -5));
  ASSERT_TRUE(site->SetAttributeBool(L"allowed", true));
  ASSERT_TRUE(xml.SetNodeAttribute(site, L"note", note.c_str()));
  ASSERT_TRUE(xml.AddCData(report, L"<raw> ]]> data"));
  xml.AddElement(report, L"empty", L"");
  ASSERT_TRUE(xml.Save(file.wstring().c_str()));

  CXML back;
  CXMLNode* root = back.LoadFile(file.wstring().c_str());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(back.GetXml(), xml.GetXml());
  EXPECT_EQ(back.LoadFileXml(file.wstring().c_str()), xml.GetXml());  // a reload: new handles
  root = back.GetRoot();
  CXMLNode* site2 = back.FindChildByName(back.GetRoot(), L"site");
  ASSERT_NE(site2, nullptr);
  EXPECT_EQ(site2->GetText(), L"example.com");
  EXPECT_EQ(site2->GetAttribute(L"blocked"), L"-5");
  EXPECT_EQ(site2->GetAttributeInt(L"blocked"), -5);
  EXPECT_EQ(site2->GetAttribute(L"allowed"), L"true");
  EXPECT_EQ(site2->GetAttribute(L"note"), note);
  EXPECT_EQ(back.FindChildByName(root, L"empty")->GetXml(), L"<empty/>");

  CXML fromText;
  ASSERT_NE(fromText.LoadXml(xml.GetXml().c_str()), nullptr);
  EXPECT_EQ(fromText.GetXml(), xml.GetXml());
  EXPECT_EQ(ErrorOf([&] { xml.Save((file.parent_path() / "missing" / "x.xml").wstring().c_str()); }), E_FAIL);
}

TEST(CXml, InsertElementPlacesFirstOrLast) {
  CXML xml;
  CXMLNode* r = xml.InsertElement(nullptr, L"r", nullptr, false);  // no children yet: appended
  xml.InsertElement(r, L"b", nullptr, false);
  xml.InsertElement(r, L"a", nullptr, false);
  xml.InsertElement(r, L"c", L"text", true);
  EXPECT_EQ(xml.GetXml(), L"<r><a/><b/><c>text</c></r>\n");
  EXPECT_EQ(Names(xml.GetHandles()), (std::vector<std::wstring>{L"r", L"b", L"a", L"c"}));

  EXPECT_EQ(ErrorOf([&] { xml.AddElement(nullptr, L"second", nullptr); }), E_FAIL);
  EXPECT_EQ(ErrorOf([&] { xml.AddElement(r, L"not a name", nullptr); }), E_FAIL);
  EXPECT_EQ(ErrorOf([&] { xml.AddElement(r, nullptr, nullptr); }), E_FAIL);
  CXML other;
  CXMLNode* foreign = other.AddElement(nullptr, L"f", nullptr);
  EXPECT_EQ(ErrorOf([&] { xml.AddElement(foreign, L"x", nullptr); }), E_FAIL);
  EXPECT_EQ(ErrorOf([&] { xml.AddCData(nullptr, L"x"); }), E_POINTER);
  EXPECT_EQ(xml.GetHandles().size(), 4u);
  EXPECT_EQ(other.GetXml(), L"<f/>\n");
}

TEST(CXml, AttributeSettersAddReplaceOrRefuse) {
  CXML xml;
  CXMLNode* e = xml.LoadXml(L"<e a='1'/>");
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->SetElementAttribute(L"missing", L"x"));
  EXPECT_FALSE(e->SetElementAttributeInt(L"missing", 3));
  EXPECT_FALSE(xml.SetElementAttribute(e, L"A", L"x"));
  EXPECT_TRUE(e->SetElementAttributeInt(L"a", 2));
  EXPECT_TRUE(e->SetAttribute(L"b", L"new"));
  EXPECT_TRUE(e->SetAttribute(L"b", L"replaced"));
  EXPECT_TRUE(e->SetAttributeBool(L"f", false));
  EXPECT_FALSE(e->SetAttribute(L"bad name", L"x"));
  EXPECT_FALSE(xml.SetNodeAttribute(e, L"", L"x"));
  EXPECT_EQ(e->GetXml(), L"<e a=\"2\" b=\"replaced\" f=\"false\"/>");
  CXMLNode empty;
  EXPECT_EQ(ErrorOf([&] { empty.SetAttribute(L"a", L"b"); }), E_POINTER);
  EXPECT_EQ(ErrorOf([&] { xml.SetNodeAttribute(nullptr, L"a", L"b"); }), E_POINTER);
}

TEST(CXml, SetTextKeepsHandlesOfReplacedElements) {
  CXML xml;
  CXMLNode* r = xml.LoadXml(L"<r><a><b/></a>old</r>");
  CXMLNode* a = xml.FindChildByName(r, L"a");
  CXMLNode* b = xml.FindChildByName(a, L"b");
  r->SetText(L"new & <text>");
  EXPECT_EQ(r->GetText(), L"new & <text>");
  EXPECT_EQ(xml.GetXml(), L"<r>new &amp; &lt;text&gt;</r>\n");
  EXPECT_EQ(xml.FindChildByName(r, L"a"), nullptr);
  EXPECT_EQ(b->GetName(), L"b");  // still a live element, outside the tree
  r->AppendChild(a);
  EXPECT_EQ(xml.FindChildByName(r, L"a"), a);
  EXPECT_EQ(xml.GetXml(), L"<r>new &amp; &lt;text&gt;<a><b/></a></r>\n");
}

TEST(CXml, AppendChildMovesWithinTheDocumentOnly) {
  CXML xml;
  CXMLNode* r = xml.LoadXml(L"<r><a><b/></a><c/></r>");
  CXMLNode* a = xml.FindChildByName(r, L"a");
  CXMLNode* b = xml.FindChildByName(a, L"b");
  CXMLNode* c = xml.FindChildByName(r, L"c");
  c->AppendChild(a);
  c->AppendChild(nullptr);
  EXPECT_EQ(xml.GetXml(), L"<r><c><a><b/></a></c></r>\n");
  EXPECT_EQ(ErrorOf([&] { b->AppendChild(c); }), E_FAIL);  // its own ancestor
  CXML other;
  CXMLNode* foreign = other.LoadXml(L"<f/>");
  EXPECT_EQ(ErrorOf([&] { r->AppendChild(foreign); }), E_FAIL);
  EXPECT_EQ(xml.GetXml(), L"<r><c><a><b/></a></c></r>\n");
  EXPECT_EQ(other.GetXml(), L"<f/>\n");
}

TEST(CXml, MoveNodeFromTakesTheSubtreeAndItsHandles) {
  CXML target;
  CXMLNode* t = target.LoadXml(L"<t/>");
  CXMLNode* moved = nullptr;
  CXMLNode* inner = nullptr;
  {
    CXML source;
    CXMLNode* s = source.LoadXml(L"<s><keep/><m><i/><j/></m><also/></s>");
    moved = source.FindChildByName(s, L"m");
    inner = source.FindChildByName(moved, L"i");
    target.MoveNodeFrom(source, moved, t);
    EXPECT_EQ(Names(source.GetHandles()), (std::vector<std::wstring>{L"s", L"keep", L"also"}));
    EXPECT_EQ(source.GetXml(), L"<s><keep/><also/></s>\n");
  }  // the source goes; what moved lives on in the target
  EXPECT_EQ(Names(target.GetHandles()), (std::vector<std::wstring>{L"t", L"m", L"i", L"j"}));
  EXPECT_EQ(moved->GetOwner(), &target);
  EXPECT_EQ(moved->FindChild(L"I"), inner);
  EXPECT_EQ(target.FindChildByName(t, L"m"), moved);
  EXPECT_EQ(target.GetXml(), L"<t><m><i/><j/></m></t>\n");

  // Within one wrapper the handle stays registered.
  CXMLNode* j = target.FindChildByName(moved, L"j");
  target.MoveNodeFrom(target, j, t);
  EXPECT_EQ(target.GetXml(), L"<t><m><i/></m><j/></t>\n");
  EXPECT_EQ(target.GetHandles().size(), 4u);
  EXPECT_EQ(target.FindChildByName(t, L"j"), j);
}

TEST(CXml, DetachNodeUnlinksAndUnregisters) {
  CXML xml;
  CXMLNode* r = xml.LoadXml(L"<r><a/></r>");
  CXMLNode* a = xml.FindChildByName(r, L"a");
  EXPECT_EQ(xml.DetachNode(a), a);
  EXPECT_EQ(xml.GetXml(), L"<r/>\n");
  EXPECT_EQ(Names(xml.GetHandles()), std::vector<std::wstring>{L"r"});
  EXPECT_EQ(a->GetName(), L"a");  // still owned by the wrapper
  EXPECT_EQ(ErrorOf([&] { xml.DetachNode(a); }), E_POINTER);  // no parent any more
  EXPECT_EQ(xml.DetachNode(r), r);
  EXPECT_EQ(xml.GetXml(), L"");
}

TEST(CXml, FreedHandlesHideElementsUntilRebuilt) {
  CXML xml;
  ASSERT_NE(xml.LoadXml(L"<r><a/></r>"), nullptr);
  xml.FreeHandles();
  EXPECT_TRUE(xml.GetHandles().empty());
  EXPECT_EQ(xml.FindChildByName(nullptr, L"r"), nullptr);
  EXPECT_EQ(xml.GetRoot(), nullptr);
  xml.RebuildHandles();
  EXPECT_EQ(Names(xml.GetHandles()), (std::vector<std::wstring>{L"r", L"a"}));
  EXPECT_EQ(xml.FindChildByName(nullptr, L"r"), xml.GetRoot());
}

}  // namespace
