#include "common/xml/xsl_transformer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/text/conversions.h"
#include "common/xml/xml.h"
#include "common/xml/xml_com_error.h"
#include "common/xml/xml_node.h"
#include "platform/folders/known_folders.h"
#include "platform/resources/res_address.h"
#include "platform/resources/resource_module.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_root.h"

namespace {
namespace fs = std::filesystem;
namespace res = platform::resources;
using common::xml::XmlComError;

constexpr const char* kHead = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// xsltproc's output bytes for a style sheet file and an input file.
std::optional<std::string> Xsltproc(const fs::path& stylesheet, const fs::path& input) {
  const fs::path out = testkit::MakeTempDir("xsltproc") / "out";
  const std::string command =
      std::string(KS_XSLTPROC) + " '" + stylesheet.string() + "' '" + input.string() + "' > '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return ReadFile(out);
}

// An activity-like document with the characters that need care.
void BuildReport(CXML& xml) {
  CXMLNode* report = xml.AddElement(nullptr, L"activity", nullptr);
  report->SetAttribute(L"user", L"Zo\u00eb & \"Max\"");
  CXMLNode* sites = xml.AddElement(report, L"sites", nullptr);
  const wchar_t* names[] = {L"example.com", L"caf\u00e9.example", L"<b>bold</b>.example", L"\u20ac.example"};
  int blocked = 3;
  for (const wchar_t* name : names) {
    CXMLNode* site = xml.AddElement(sites, L"site", name);
    site->SetAttributeInt(L"blocked", blocked--);
    site->SetAttributeBool(L"allowed", blocked % 2 == 0);
  }
  xml.AddElement(report, L"note", L"  spaced   text  ");
}

class XslTransformerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A module of extra style sheets, in the test root's share folder.
    const fs::path html = platform::folders::ShareFolder() / "ksdloc_ts-TS" / "html";
    WriteFile(html / "1.xsl", std::string(kHead) +
                                  "<xsl:output method='html'/>"
                                  "<xsl:template match='/'><html><body><table>"
                                  "<xsl:for-each select='//site'><xsl:sort select='@blocked' data-type='number'/>"
                                  "<tr><td><xsl:value-of select='.'/></td><td>&#160;<xsl:value-of select='@blocked'/>"
                                  "</td></tr></xsl:for-each></table><br/><p>caf\xC3\xA9</p></body></html>"
                                  "</xsl:template></xsl:stylesheet>");
    WriteFile(html / "2.xsl", std::string(kHead) +
                                  "<xsl:output method='xml' encoding='ISO-8859-1' indent='yes'/>"
                                  "<xsl:template match='/'><out user='{/*/@user}'><xsl:copy-of select='//site'/>"
                                  "</out></xsl:template></xsl:stylesheet>");
    WriteFile(html / "3.xsl", std::string(kHead) +
                                  "<xsl:output method='text' encoding='UTF-8'/>"
                                  "<xsl:key name='k' match='site' use='@allowed'/>"
                                  "<xsl:template match='/'>"
                                  "<xsl:value-of select=\"format-number(sum(//@blocked) div 3, '#,##0.00')\"/>|"
                                  "<xsl:value-of select=\"count(key('k','true'))\"/>|"
                                  "<xsl:value-of select=\"translate(normalize-space(//note),'aeiou','AEIOU')\"/>"
                                  "</xsl:template></xsl:stylesheet>");
    WriteFile(html / "4.xsl", std::string(kHead) +
                                  "<xsl:template match='/'><xsl:message terminate='yes'>no</xsl:message>"
                                  "</xsl:template></xsl:stylesheet>");
    WriteFile(html / "5.xsl", std::string(kHead) +
                                  "<xsl:output method='text'/><xsl:template match='/'>"
                                  "<xsl:value-of select='count(//*)'/></xsl:template></xsl:stylesheet>");
  }

  void SetUp() override { res::SetModuleSearchFolder(KS_RESOURCE_MODULES_DIR); }
  void TearDown() override {
    res::SetCurrentModule(nullptr);
    res::SetModuleSearchFolder({});
  }
  static void UseModule(const char* name) {
    auto module = res::ResourceModule::Load(name);
    ASSERT_NE(module, nullptr) << name;
    res::SetCurrentModule(module);
  }
};

TEST_F(XslTransformerTest, OutputEqualsXsltprocOnTheSameInputs) {
  if (!fs::exists(KS_XSLTPROC)) GTEST_SKIP() << KS_XSLTPROC << " is missing; install the Debian package xsltproc";
  CXML xml;
  BuildReport(xml);
  const fs::path input = testkit::MakeTempDir("input") / "report.xml";
  ASSERT_TRUE(xml.Save(input.wstring().c_str()));

  struct Case {
    const char* module;
    int id;
    bool latin1;  // how xsltproc's bytes are to be read
  } cases[] = {{"ksdloc_en-US", 250, false},
               {"ksdloc_ts-TS", 1, false},
               {"ksdloc_ts-TS", 2, true},
               {"ksdloc_ts-TS", 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + "/" + std::to_string(c.id));
    if (std::string(c.module) == "ksdloc_ts-TS") res::SetModuleSearchFolder({});
    UseModule(c.module);
    const std::string address = CXslTransformer::StylesheetAddress(c.id);
    const fs::path sheet = res::ResolveResAddress(address);
    ASSERT_FALSE(sheet.empty()) << address;
    std::optional<std::string> expected = Xsltproc(sheet, input);
    ASSERT_TRUE(expected.has_value());

    CXslTransformer transformer;
    const std::wstring html = transformer.TransformToHtml(xml, c.id);
    ASSERT_FALSE(html.empty());
    EXPECT_EQ(html, c.latin1 ? platform::text::Cp1252ToWide(*expected) : platform::text::Utf8ToWide(*expected));
  }
}

TEST_F(XslTransformerTest, StyleSheetsAreAddressedInTheCurrentModule) {
  EXPECT_EQ(CXslTransformer::StylesheetAddress(250), "");
  UseModule("ksdloc_en-US");
  EXPECT_EQ(CXslTransformer::StylesheetAddress(250), "res://ksdloc_en-US/html/250");
  // The programs' own form, the module's full path and the number, names the
  // same style sheet.
  const std::string windowsForm = "res://" + res::CurrentModule()->Path().string() + "/250";
  EXPECT_EQ(res::ResolveResAddress(windowsForm), res::ResolveResAddress(CXslTransformer::StylesheetAddress(250)));
}

TEST_F(XslTransformerTest, MissingModuleOrStyleSheetGivesEmptyText) {
  CXML xml;
  BuildReport(xml);
  CXslTransformer transformer;
  EXPECT_EQ(transformer.TransformToHtml(xml, 250), L"");  // no current module
  UseModule("ksdloc_en-US");
  for (int id : {9999, -1, 0}) EXPECT_EQ(transformer.TransformToHtml(xml, id), L"") << id;
  EXPECT_NE(transformer.TransformToHtml(xml, 250), L"");
}

TEST_F(XslTransformerTest, EachRenderingStandsAlone) {
  UseModule("ksdloc_en-US");
  CXML xml;
  BuildReport(xml);
  CXslTransformer transformer;
  const std::wstring shown = transformer.TransformToHtml(xml, 250);
  const std::wstring printed = transformer.TransformToHtml(xml, 271);
  EXPECT_NE(shown, printed);
  EXPECT_NE(printed.find(L"<body class=\"print\">"), std::wstring::npos) << printed;
  EXPECT_NE(shown.find(L"<body class=\"screen\">"), std::wstring::npos) << shown;
  EXPECT_EQ(transformer.TransformToHtml(xml, 250), shown);
  EXPECT_EQ(CXslTransformer().TransformToHtml(xml, 271), printed);
  // The input document is still an ordinary document afterwards: a change
  // made to it shows in the next rendering.
  xml.GetRoot()->SetAttribute(L"username", L"late");
  EXPECT_NE(transformer.TransformToHtml(xml, 250).find(L"late"), std::wstring::npos);
}

TEST_F(XslTransformerTest, FailedTransformationsRaise) {
  res::SetModuleSearchFolder({});
  UseModule("ksdloc_ts-TS");
  CXML xml;
  BuildReport(xml);
  CXslTransformer transformer;
  try {
    transformer.TransformToHtml(xml, 4);
    ADD_FAILURE() << "no error raised";
  } catch (const XmlComError& e) {
    EXPECT_EQ(e.Error(), E_FAIL);
  }
  CXML none{CXML::NoParser{}};
  try {
    transformer.TransformToHtml(none, 5);
    ADD_FAILURE() << "no error raised";
  } catch (const XmlComError& e) {
    EXPECT_EQ(e.Error(), E_POINTER);
  }
  EXPECT_EQ(transformer.TransformToHtml(xml, 5), L"7");
}

}  // namespace
