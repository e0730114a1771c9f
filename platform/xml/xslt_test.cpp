#include "platform/xml/xslt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/folders/known_folders.h"
#include "platform/xml/xml_document.h"
#include "tests/testkit/test_root.h"

namespace platform::xml {
namespace {
namespace fs = std::filesystem;

constexpr const char* kHead =
    "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>";

void WriteXsltFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A module of test style sheets in the test root's share folder.
class XsltTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path html = folders::ShareFolder() / "ksdloc_xt-XT" / "html";
    const fs::path secret = testkit::TestRoot() / "secret.xml";
    WriteXsltFile(secret, "<s>SECRET</s>");
    WriteXsltFile(html / "1.xsl", std::string(kHead) +
                                  "<xsl:output method='text'/>"
                                  "<xsl:template match='/'>[<xsl:value-of select='/*/@v'/>|"
                                  "<xsl:value-of select=\"document('2')/d\"/>]</xsl:template>"
                                  "</xsl:stylesheet>");
    WriteXsltFile(html / "2.xml", "<d>from a resource</d>");
    WriteXsltFile(html / "3.xsl", std::string(kHead) +
                                  "<xsl:output method='text'/>"
                                  "<xsl:template match='/'>[<xsl:value-of select=\"document('file://" +
                                  secret.string() + "')\"/>]</xsl:template></xsl:stylesheet>");
    WriteXsltFile(html / "4.xsl", std::string(kHead) + "<xsl:import href='1'/></xsl:stylesheet>");
    WriteXsltFile(html / "5.xsl", std::string("<!DOCTYPE xsl:stylesheet [<!ENTITY nbsp '&#160;'>]>") + kHead +
                                  "<xsl:template match='/'>&nbsp;</xsl:template></xsl:stylesheet>");
    WriteXsltFile(html / "6.xml", "<not-a-stylesheet/>");
    WriteXsltFile(html / "7.xsl", std::string(kHead) +
                                  "<xsl:output method='xml' encoding='ISO-8859-1'/>"
                                  "<xsl:template match='/'><o><xsl:value-of select='/*'/></o></xsl:template>"
                                  "</xsl:stylesheet>");
    WriteXsltFile(html / "8.xsl", std::string(kHead) +
                                  "<xsl:template match='/'><xsl:message terminate='yes'>stop</xsl:message>"
                                  "</xsl:template></xsl:stylesheet>");
    WriteXsltFile(html / "9.xsl", std::string(kHead) +
                                  "<xsl:template match='/'><xsl:document href='" +
                                  (testkit::TestRoot() / "written.txt").string() +
                                  "'>x</xsl:document></xsl:template></xsl:stylesheet>");
    WriteXsltFile(html / "10.xsl", std::string(kHead) + "<xsl:template match='/'><xsl:copy-of select='.'/>"
                                   "</xsl:template></xsl:stylesheet>");
    WriteXsltFile(html / "11.xsl", std::string(kHead) + "<xsl:import href='file://" +
                                   (html / "1.xsl").string() + "'/></xsl:stylesheet>");
  }

  static std::optional<std::wstring> Run(const char* address, const wchar_t* input) {
    auto sheet = XslStylesheet::Load(address);
    if (sheet == nullptr) return std::wstring(L"<no style sheet>");
    Document doc;
    EXPECT_TRUE(doc.Parse(input).ok());
    XslProcessor processor(sheet);
    return processor.Transform(doc);
  }
};

TEST_F(XsltTest, ReadsStyleSheetsImportsAndDocumentsFromResources) {
  EXPECT_EQ(Run("res://ksdloc_xt-XT/html/1", L"<r v='input'/>"), L"[input|from a resource]");
  EXPECT_EQ(Run("res://ksdloc_xt-XT/html/4", L"<r v='imported'/>"), L"[imported|from a resource]");
  EXPECT_EQ(Run("res://ksdloc_xt-XT.dll/1", L"<r v='windows form'/>"), L"[windows form|from a resource]");
}

TEST_F(XsltTest, RefusesStyleSheetsThatAreNotResourcesOrNotStyleSheets) {
  const std::string file = (folders::ShareFolder() / "ksdloc_xt-XT" / "html" / "1.xsl").string();
  for (const std::string& address :
       {file, "file://" + file, std::string("res://ksdloc_xt-XT/html/99"), std::string("res://nomodule/html/1"),
        std::string("res://ksdloc_xt-XT/html/5"), std::string("res://ksdloc_xt-XT/html/6"),
        std::string("res://ksdloc_xt-XT/html/11")}) {
    EXPECT_EQ(XslStylesheet::Load(address), nullptr) << address;
  }
}

TEST_F(XsltTest, NothingOutsideTheResourcesIsReadOrWritten) {
  std::optional<std::wstring> out = Run("res://ksdloc_xt-XT/html/3", L"<r/>");
  if (out) {
    EXPECT_EQ(out->find(L"SECRET"), std::wstring::npos) << *out;
  }
  EXPECT_EQ(Run("res://ksdloc_xt-XT/html/9", L"<r/>"), std::nullopt);
  EXPECT_FALSE(fs::exists(testkit::TestRoot() / "written.txt"));
}

TEST_F(XsltTest, OutputIsDecodedFromTheDeclaredEncoding) {
  EXPECT_EQ(Run("res://ksdloc_xt-XT/html/7", L"<r>caf\u00e9 \u20ac</r>"),
            L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<o>caf\u00e9 &#8364;</o>\n");
}

TEST_F(XsltTest, TerminatingMessageFailsTheTransformation) {
  EXPECT_EQ(Run("res://ksdloc_xt-XT/html/8", L"<r/>"), std::nullopt);
}

TEST_F(XsltTest, InputStaysAnOrdinaryDocumentAfterwards) {
  auto sheet = XslStylesheet::Load("res://ksdloc_xt-XT/html/10");
  ASSERT_NE(sheet, nullptr);
  Document doc;
  ASSERT_TRUE(doc.Parse(L"<r><x id='1'/><x id='2'/><x id='3'/></r>").ok());
  XslProcessor processor(sheet);
  ASSERT_EQ(processor.Transform(doc), L"<?xml version=\"1.0\"?>\n<r><x id=\"1\"/><x id=\"2\"/><x id=\"3\"/></r>\n");
  // Reordered after the run, the tree's own order is what XPath sees.
  Node r = doc.AsNode().FirstChild();
  Node third = r.SelectSingleNode(L"x[@id='3']");
  ASSERT_TRUE(r.InsertBefore(third, r.FirstChild()));
  EXPECT_EQ(r.SelectSingleNode(L"(//x)[1]").Attribute(L"id"), L"3");
  EXPECT_EQ(r.SelectSingleNode(L"//x[@id='1' or @id='3']").Attribute(L"id"), L"3");
  EXPECT_EQ(processor.Transform(doc), L"<?xml version=\"1.0\"?>\n<r><x id=\"3\"/><x id=\"1\"/><x id=\"2\"/></r>\n");
}

}  // namespace
}  // namespace platform::xml
