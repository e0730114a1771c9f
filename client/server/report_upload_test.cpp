// The summary report's SOAP upload against our stand-in of the service: what
// the service receives (headers, envelope, account attributes) and what each
// kind of answer makes of the call.
#include "client/server/report_upload.h"

#include <gtest/gtest.h>

#include "client/server/testing/server_test_support.h"
#include "platform/http/testing/loopback.h"
#include "platform/text/codec.h"
#include "platform/xml/xml_document.h"

namespace client::server {
namespace {

class ReportUploadTest : public testing::StandInFixture {
 protected:
  // A small report element, as the schedule hands it over.
  int Upload(const std::wstring& account, const std::wstring& password, std::wstring& reply,
             const std::wstring& machine = L"den-pc") {
    platform::xml::Document document;
    platform::xml::Node root = document.CreateElement(L"summary_log");
    document.AsNode().AppendChild(root);
    root.SetAttribute(L"type", L"Daily");
    root.SetAttribute(L"machine", machine);
    ReportUploadSession session(account, password);
    return session.SendSummaryReport(root, reply);
  }
};

TEST(ReportUploadFormTest, PasswordEncodingCountsUtf16Units) {
  EXPECT_EQ(EncodeReportPassword(L"abc"), L"352 353 354 ");
  EXPECT_EQ(EncodeReportPassword(L""), L"");
  // U+1F600 is a surrogate pair: two pieces.
  EXPECT_EQ(EncodeReportPassword(L"\U0001F600"), L"55612 57087 ");
}

TEST(ReportUploadFormTest, ReadsTheReturnTextAndFaultsOfOutsideBodies) {
  struct Case {
    const char* body;
    bool parsed, fault;
    const wchar_t* value;
  } cases[] = {
      {"<e:Envelope xmlns:e='x'><e:Body><r><return>|response|+&lt;BR&gt;&#10;</return></r></e:Body></e:Envelope>", true,
       false, L"|response|+<BR>\n"},
      {"<Envelope><Body><Fault><faultstring>no</faultstring></Fault></Body></Envelope>", true, true, L""},
      {"<Envelope><Body><r/></Body></Envelope>", true, false, L""},
      {"<Envelope/>", false, false, L""},
      {"<Other><Body/></Other>", false, false, L""},
      {"not xml", false, false, L""},
      {"<!DOCTYPE e [<!ENTITY x 'y'>]><Envelope><Body><r><return>&x;</return></r></Body></Envelope>", false, false,
       L""},
  };
  for (const Case& c : cases) {
    const SoapReturn answer = ReadSoapReturn(c.body);
    EXPECT_EQ(answer.parsed, c.parsed) << c.body;
    EXPECT_EQ(answer.fault, c.fault) << c.body;
    EXPECT_EQ(answer.value, c.value) << c.body;
  }
}

TEST_F(ReportUploadTest, TheServiceReceivesTheHeadersEnvelopeAndAccountByteForByte) {
  std::wstring reply;
  // An apostrophe, markup and a non-Latin letter travel inside the string parameter.
  ASSERT_EQ(Upload(L"parent", L"parent-secret", reply, L"Anna's <PC> \u00e9"), kReportAccepted);
  EXPECT_NE(reply.find(L"|response|+OK"), std::wstring::npos);
  const auto reports = m_store.SoapReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].verdict, "ok");
  EXPECT_EQ(reports[0].soapAction, "\\https://services.kinshield.net/2_0/ws/tovex_webservice.php#sendEmailReport");
  EXPECT_EQ(reports[0].contentType, "text/xml; charset=utf-8");
  EXPECT_EQ(reports[0].user, "parent");
  EXPECT_EQ(reports[0].password, "parent-secret");
  EXPECT_FALSE(reports[0].sid.empty());
  platform::xml::Document kept;
  ASSERT_TRUE(kept.Parse(platform::text::Utf8ToWide(reports[0].report)).ok());
  EXPECT_EQ(kept.AsNode().FirstChild().Attribute(L"machine").value_or(L""), L"Anna's <PC> \u00e9");
  EXPECT_EQ(kept.AsNode().FirstChild().Attribute(L"password").value_or(L""),
            EncodeReportPassword(L"parent-secret"));
}

TEST_F(ReportUploadTest, ResultsFollowTheAnswer) {
  struct Case {
    const char* name;
    const char* script;  // a scripted reply for the account, or null
    const wchar_t* password;
    int result;
  } cases[] = {
      {"accepted", nullptr, L"parent-secret", kReportAccepted},
      {"refused by the account check", nullptr, L"wrong", kReportRefused},
      {"refused", "('sendEmailReport', 'parent', '-1 not now', 'right')", L"parent-secret", kReportRefused},
      {"account refused", "('sendEmailReport', 'parent', '-501 closed', 'right')", L"parent-secret",
       kReportAccountRefused},
      {"wrong sid", "('sendEmailReport', 'parent', '+OK', 'wrong')", L"parent-secret", kReportIntegrityFailed},
      {"no sid", "('sendEmailReport', 'parent', '+OK', 'none')", L"parent-secret", kReportIntegrityFailed},
      {"empty return", "('sendEmailReport', 'parent', 'soap:empty', 'right')", L"parent-secret", kReportRefused},
      {"SOAP fault", "('sendEmailReport', 'parent', 'soap:fault', 'right')", L"parent-secret", kReportCallFailed},
  };
  for (const Case& c : cases) {
    Sql("DELETE FROM scripted_replies");
    if (c.script) Sql(std::string("INSERT INTO scripted_replies(command, user, response, sid) VALUES") + c.script);
    std::wstring reply = L"before";
    EXPECT_EQ(Upload(L"parent", c.password, reply), c.result) << c.name;
    // A failed call leaves the caller's reply as it was.
    if (c.result == kReportCallFailed) {
      EXPECT_EQ(reply, L"before") << c.name;
    }
  }
}

TEST_F(ReportUploadTest, ARefusedConnectionIsAFailedCall) {
  PointAt(platform::http::testing::UnusedLoopbackPort());
  std::wstring reply = L"before";
  EXPECT_EQ(Upload(L"parent", L"parent-secret", reply), kReportCallFailed);
  EXPECT_EQ(reply, L"before");
  EXPECT_TRUE(m_store.SoapReports().empty());
}

}  // namespace
}  // namespace client::server
