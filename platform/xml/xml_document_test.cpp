#include "platform/xml/xml_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/testkit/test_root.h"

namespace platform::xml {
namespace {
namespace fs = std::filesystem;

void WriteFile(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Node FirstElementChild(Node n) {
  for (Node c = n.FirstChild(); c; c = c.NextSibling()) {
    if (c.Type() == NodeType::kElement) return c;
  }
  return Node();
}

TEST(XmlDocument, ParseSerialiseRoundTripKeepsTextExact) {
  const std::wstring text =
      L"<r a=\"x &amp; &lt;y&gt; &quot;q&quot; 'a'&#10;&#9;\">t\u00e9xt &amp; &lt;b&gt; \U0001F600"
      L"<![CDATA[<raw> & ]]]]><![CDATA[> ]]><!--c--><?pi data?><e/></r>\n";
  Document doc;
  ASSERT_TRUE(doc.Parse(text).ok());
  EXPECT_EQ(doc.Serialize(), text);
  Node r = FirstElementChild(doc.AsNode());
  EXPECT_EQ(r.Attribute(L"a"), L"x & <y> \"q\" 'a'\n\t");
  Node t = r.FirstChild();
  EXPECT_EQ(t.Type(), NodeType::kText);
  EXPECT_EQ(t.Value(), L"t\u00e9xt & <b> \U0001F600");
  EXPECT_EQ(t.NextSibling().Type(), NodeType::kCData);
  EXPECT_EQ(t.NextSibling().Value(), L"<raw> & ]]> ");  // adjacent sections read as one
}

TEST(XmlDocument, BuiltDocumentSerialisesAndParsesBack) {
  Document doc;
  Node root = doc.CreateElement(L"report");
  ASSERT_TRUE(doc.AsNode().AppendChild(root));
  Node item = doc.CreateElement(L"item");
  ASSERT_TRUE(root.AppendChild(item));
  ASSERT_TRUE(item.SetAttribute(L"name", L"a<b & \"c\"\n"));
  ASSERT_TRUE(item.AppendChild(doc.CreateText(L"1 < 2 & ]]> \u00fc")));
  ASSERT_TRUE(root.AppendChild(doc.CreateCData(L"x]]>y")));
  const std::wstring xml = doc.Serialize();
  EXPECT_EQ(xml.find(L"<?xml"), std::wstring::npos);

  Document back;
  ASSERT_TRUE(back.Parse(xml).ok()) << xml;
  EXPECT_EQ(back.Serialize(), xml);
  Node item2 = FirstElementChild(FirstElementChild(back.AsNode()));
  EXPECT_EQ(item2.Attribute(L"name"), L"a<b & \"c\"\n");
  EXPECT_EQ(item2.FirstChild().Value(), L"1 < 2 & ]]> \u00fc");
  // A "]]>" inside CDATA is split over two sections, so the text survives.
  std::wstring cdata;
  for (Node c = item2.NextSibling(); c; c = c.NextSibling()) cdata += c.Value();
  EXPECT_EQ(cdata, L"x]]>y");
}

TEST(XmlDocument, RefusesEveryDocumentTypeDeclaration) {
  const fs::path dir = testkit::MakeTempDir("doctype");
  WriteFile(dir / "secret.txt", "SECRET");
  WriteFile(dir / "ext.dtd", "<!ENTITY e SYSTEM \"secret.txt\">");
  const std::string secretUrl = "file://" + (dir / "secret.txt").string();
  const std::string cases[] = {
      "<!DOCTYPE r><r/>",
      "<!DOCTYPE r [<!ENTITY x \"y\">]><r>&x;</r>",
      "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + secretUrl + "\">]><r>&e;</r>",
      "<!DOCTYPE r SYSTEM \"" + (dir / "ext.dtd").string() + "\"><r>&e;</r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + secretUrl + "\"> %p;]><r/>",
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><r>&c;&c;&c;&c;</r>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r PUBLIC \"-//x//y\" \"http://example.invalid/r.dtd\"><r/>",
  };
  for (const std::string& c : cases) {
    Document doc;
    ASSERT_TRUE(doc.Parse(L"<kept/>").ok());
    ParseResult r = doc.Parse(std::wstring(c.begin(), c.end()));
    EXPECT_EQ(r.code, kParseDoctypeRefused) << c;
    EXPECT_EQ(doc.Serialize(), L"<kept/>\n") << "content changed by " << c;

    WriteFile(dir / "in.xml", c);
    EXPECT_EQ(doc.ParseFile(dir / "in.xml").code, kParseDoctypeRefused) << c;
  }
}

TEST(XmlDocument, ParseErrorsKeepTheContent) {
  Document doc;
  ASSERT_TRUE(doc.Parse(L"<kept/>").ok());
  for (const wchar_t* bad : {L"", L"<a>", L"<a></b>", L"<a/><b/>", L"text", L"<a>&undefined;</a>", L"<a x='1' x='2'/>"}) {
    ParseResult r = doc.Parse(bad);
    EXPECT_NE(r.code, 0) << bad;
    EXPECT_GT(r.code, 0) << bad;
  }
  EXPECT_EQ(doc.ParseFile(testkit::MakeTempDir("none") / "missing.xml").code, kParseUnreadable);
  EXPECT_EQ(doc.ParseFile(testkit::MakeTempDir("folder")).code, kParseUnreadable);
  EXPECT_EQ(doc.ParseFile("/dev/zero").code, kParseUnreadable);
  EXPECT_EQ(doc.Serialize(), L"<kept/>\n");
}

TEST(XmlDocument, DeclarationIsKeptAndFilesAreDecodedByTheirOwn) {
  const fs::path dir = testkit::MakeTempDir("decl");
  Document doc;
  EXPECT_FALSE(doc.HasDeclaration());

  // Text is Unicode already; its encoding label is ignored.
  ASSERT_TRUE(doc.Parse(L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\u00e9\u20ac</a>").ok());
  EXPECT_TRUE(doc.HasDeclaration());
  EXPECT_EQ(doc.Serialize(), L"<?xml version=\"1.0\"?>\n<a>\u00e9\u20ac</a>\n");
  ASSERT_TRUE(doc.Save(dir / "out.xml"));
  EXPECT_EQ(ReadFile(dir / "out.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>\xC3\xA9\xE2\x82\xAC</a>\n");

  WriteFile(dir / "latin1.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?><a>\xE9</a>");
  ASSERT_TRUE(doc.ParseFile(dir / "latin1.xml").ok());
  EXPECT_EQ(doc.Serialize(), L"<?xml version=\"1.0\" standalone=\"yes\"?>\n<a>\u00e9</a>\n");
  WriteFile(dir / "utf16.xml", std::string("\xFF\xFE<\0a\0/\0>\0", 10));
  ASSERT_TRUE(doc.ParseFile(dir / "utf16.xml").ok());
  EXPECT_EQ(doc.Serialize(), L"<a/>\n");
  EXPECT_FALSE(doc.HasDeclaration());

  EXPECT_FALSE(doc.Save(dir / "no-such-folder" / "x.xml"));
}

// A document made in memory may declare the encoding it leaves in; the
// declaration goes with a parse or a clear, and a saved file still declares
// its own UTF-8.
TEST(XmlDocument, BuiltDocumentDeclaresItsEncoding) {
  const fs::path dir = testkit::MakeTempDir("declared");
  Document doc;
  doc.DeclareEncoding("UTF-16");
  doc.AsNode().AppendChild(doc.CreateElement(L"root"));
  EXPECT_TRUE(doc.HasDeclaration());
  EXPECT_EQ(doc.Serialize(), L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<root/>\n");
  ASSERT_TRUE(doc.Save(dir / "out.xml"));
  EXPECT_EQ(ReadFile(dir / "out.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root/>\n");
  ASSERT_TRUE(doc.Parse(L"<?xml version=\"1.0\"?><a/>").ok());
  EXPECT_EQ(doc.Serialize(), L"<?xml version=\"1.0\"?>\n<a/>\n");
  doc.DeclareEncoding("UTF-16");
  doc.Clear();
  EXPECT_FALSE(doc.HasDeclaration());
  EXPECT_EQ(doc.Serialize(), L"");
}

TEST(XmlDocument, TreeChangesTheDomForbidsChangeNothing) {
  Document doc;
  Node d = doc.AsNode();
  Node a = doc.CreateElement(L"a");
  Node b = doc.CreateElement(L"b");
  ASSERT_TRUE(d.AppendChild(a));
  ASSERT_TRUE(a.AppendChild(b));
  Document other;
  Node foreignChild = other.CreateElement(L"f");

  EXPECT_FALSE(b.AppendChild(a)) << "an ancestor";
  EXPECT_FALSE(a.AppendChild(a)) << "itself";
  EXPECT_FALSE(d.AppendChild(doc.CreateElement(L"second"))) << "a second root";
  EXPECT_FALSE(d.AppendChild(doc.CreateText(L"t"))) << "text at the top";
  EXPECT_FALSE(a.AppendChild(d)) << "a document";
  EXPECT_FALSE(a.InsertBefore(doc.CreateElement(L"x"), foreignChild)) << "reference of elsewhere";
  EXPECT_FALSE(doc.CreateText(L"t").AppendChild(b)) << "a text parent";
  EXPECT_FALSE(a.AppendChild(Node()));
  EXPECT_FALSE(a.RemoveChild(foreignChild));
  EXPECT_EQ(doc.Serialize(), L"<a><b/></a>\n");

  for (const wchar_t* name : {L"", L"1a", L"a b", L"a:", L":a", L"a:b:c", L"<a>"}) {
    EXPECT_FALSE(doc.CreateElement(name)) << name;
    EXPECT_FALSE(b.SetAttribute(name, L"v")) << name;
  }
  EXPECT_TRUE(doc.CreateElement(L"p:name"));
}

TEST(XmlDocument, InsertBeforePlacesAndMoves) {
  Document doc;
  ASSERT_TRUE(doc.Parse(L"<r><a/><b/></r>").ok());
  Node r = FirstElementChild(doc.AsNode());
  Node a = r.FirstChild();
  Node b = a.NextSibling();
  ASSERT_TRUE(r.InsertBefore(doc.CreateElement(L"first"), a));
  ASSERT_TRUE(r.InsertBefore(b, a));  // moves b
  ASSERT_TRUE(r.InsertBefore(a, a));  // nothing to do
  ASSERT_TRUE(r.AppendChild(doc.CreateText(L"x")));
  ASSERT_TRUE(r.AppendChild(doc.CreateText(L"y")));  // never merged into the one before
  EXPECT_EQ(doc.Serialize(), L"<r><first/><b/><a/>xy</r>\n");
  int texts = 0;
  for (Node c = r.FirstChild(); c; c = c.NextSibling()) texts += c.Type() == NodeType::kText;
  EXPECT_EQ(texts, 2);
}

TEST(XmlDocument, DetachedNodesStayUsableUntilTheDocumentGoes) {
  Document doc;
  ASSERT_TRUE(doc.Parse(L"<r><a><b k='1'/></a>text<c/></r>").ok());
  Node r = FirstElementChild(doc.AsNode());
  Node a = r.FirstChild();
  Node b = a.FirstChild();
  Node c = a.NextSibling().NextSibling();

  ASSERT_TRUE(r.RemoveChild(a));
  EXPECT_FALSE(a.Parent());
  EXPECT_EQ(b.Attribute(L"k"), L"1");
  r.ReplaceContent(L"new");
  EXPECT_EQ(doc.Serialize(), L"<r>new</r>\n");
  EXPECT_EQ(c.Name(), L"c");
  ASSERT_TRUE(r.AppendChild(c));  // a replaced child can come back
  ASSERT_TRUE(c.AppendChild(a));
  EXPECT_EQ(doc.Serialize(), L"<r>new<c><a><b k=\"1\"/></a></c></r>\n");
  doc.CreateElement(L"never-inserted");
  r.ReplaceContent(L"");
  EXPECT_EQ(doc.Serialize(), L"<r/>\n");
}

TEST(XmlDocument, NodesMovedToAnotherDocumentOutliveTheirFormerDocument) {
  Document target;
  ASSERT_TRUE(target.Parse(L"<t/>").ok());
  Node t = FirstElementChild(target.AsNode());
  Node moved;
  {
    Document source;
    ASSERT_TRUE(source.Parse(L"<r xmlns:p='urn:p' xmlns='urn:d'><p:a p:k='v'><b/></p:a></r>").ok());
    moved = FirstElementChild(source.AsNode()).FirstChild();
    ASSERT_TRUE(t.AppendChild(moved));
    EXPECT_EQ(moved.Owner(), &target);
  }
  EXPECT_EQ(moved.Name(), L"p:a");
  EXPECT_EQ(moved.Attribute(L"p:k"), L"v");
  Document back;
  ASSERT_TRUE(back.Parse(target.Serialize()).ok()) << target.Serialize();
  EXPECT_EQ(FirstElementChild(FirstElementChild(back.AsNode())).Attribute(L"xmlns:p"), L"urn:p");
}

TEST(XmlDocument, AttributesSetInPlaceAndOnlyWhenAsked) {
  Document doc;
  ASSERT_TRUE(doc.Parse(L"<e a='1' b='2' xmlns:p='urn:p' p:c='3'/>").ok());
  Node e = FirstElementChild(doc.AsNode());
  EXPECT_TRUE(e.SetAttribute(L"a", L"&x;"));
  EXPECT_TRUE(e.SetAttribute(L"d", L"4"));
  EXPECT_TRUE(e.SetExistingAttribute(L"p:c", L"three"));
  EXPECT_FALSE(e.SetExistingAttribute(L"z", L"0"));
  EXPECT_FALSE(e.SetExistingAttribute(L"c", L"0"));  // the name is "p:c"
  EXPECT_EQ(e.Attribute(L"xmlns:p"), L"urn:p");
  EXPECT_EQ(e.Attribute(L"A"), std::nullopt);
  EXPECT_EQ(e.Serialize(), L"<e xmlns:p=\"urn:p\" a=\"&amp;x;\" b=\"2\" p:c=\"three\" d=\"4\"/>");
}

TEST(XmlDocument, SelectSingleNodeIsXPathInDocumentOrder) {
  Document doc;
  ASSERT_TRUE(doc.Parse(L"<r><a id='1'><b/></a><a id='2'/><c>t</c></r>").ok());
  Node r = FirstElementChild(doc.AsNode());
  bool failed = true;
  EXPECT_EQ(r.SelectSingleNode(L"a[2]", &failed).Attribute(L"id"), L"2");
  EXPECT_FALSE(failed);
  EXPECT_EQ(r.SelectSingleNode(L"//a | //b").Name(), L"a");
  EXPECT_EQ(r.SelectSingleNode(L"a/@id").Type(), NodeType::kAttribute);
  EXPECT_EQ(r.SelectSingleNode(L"c/text()").Type(), NodeType::kText);
  EXPECT_EQ(r.SelectSingleNode(L"namespace::*").Type(), NodeType::kUnknown);
  EXPECT_FALSE(r.SelectSingleNode(L"count(a)", &failed));
  EXPECT_FALSE(failed);
  EXPECT_FALSE(r.SelectSingleNode(L"missing", &failed));
  EXPECT_FALSE(failed);
  EXPECT_FALSE(r.SelectSingleNode(L"a[", &failed));
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace platform::xml
