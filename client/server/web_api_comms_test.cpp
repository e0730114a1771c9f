// Every web-service command against our stand-in of the service: what goes on
// the wire (command word, agent, Content-Type and the form's bytes in order,
// device block last) and what each operation makes of the reply.
#include "client/server/web_api_comms.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "client/server/device_identity.h"
#include "client/server/service_failure_words.h"
#include "client/server/testing/server_test_support.h"
#include "common/log/lw_logger.h"
#include "platform/base/read_file.h"
#include "platform/text/codec.h"
#include "client/server/web_form.h"
#include "client/server/web_transport.h"
#include "platform/http/testing/loopback.h"

namespace client::server {
namespace {

using testing::SetSetting;
using testing::SetSettingDword;

// TZ for the length of a test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) m_old = old;
    setenv("TZ", zone, 1);
  }
  ~ScopedTimeZone() {
    if (m_old.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", m_old.c_str(), 1);
    }
  }

 private:
  std::string m_old;
};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The expected form with "{sid}" and "{time}" standing for any decimal
// number, "{cid}" for the encoded machine name and "{dev}" for the device
// block; true when `body` is exactly that.
bool MatchesForm(const std::string& body, std::string expected) {
  const std::string name = Narrow(UrlEncodeValue(GetMachineName()));
  const std::string device = Narrow(UrlEncodeValue(DeviceIdentity::GetDeviceName()));
  const auto replace = [&](const std::string& token, const std::string& with) {
    for (std::size_t at = expected.find(token); at != std::string::npos; at = expected.find(token, at + with.size())) {
      expected.replace(at, token.size(), with);
    }
  };
  replace("{dev}",
          "product_code=KSDO&pliant_pkg_id=0&hardware_id=&software_id=&device_name=" + device +
              "&device_timezone=%2D0&device_time={time}");
  replace("{cid}", name);
  std::size_t b = 0;
  for (std::size_t e = 0; e < expected.size(); ++e) {
    if (expected.compare(e, 5, "{sid}") == 0 || expected.compare(e, 6, "{time}") == 0) {
      const std::size_t start = b;
      while (b < body.size() && body[b] >= '0' && body[b] <= '9') ++b;
      if (b == start) return false;
      e = expected.find('}', e);
    } else if (b >= body.size() || body[b++] != expected[e]) {
      return false;
    }
  }
  return b == body.size();
}

class WebApiCommsTest : public testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    SetSetting(L"AdminUser", L"parent");
  }

  CWebAPIComms m_comms;
};

TEST_F(WebApiCommsTest, EveryCommandSendsItsFieldsInOrderAndReadsItsPayload) {
  ScopedTimeZone utc("UTC0");
  std::wstring text;
  std::int32_t number = -12345;
  const struct {
    const char* word;
    std::function<WebApiStatus()> run;
    const char* form;
    std::function<void()> check;
  } cases[] = {
      {"login", [&] { return m_comms.Login(L"alice", L"alice-pass", text, L"1.0", false); },
       "original_admin=parent&user=alice&password=alice%2Dpass&sid={sid}&appver=1%2E0&cid={cid}&loc=en%2DUS&"
       "affid=0&eol=%2D1&{dev}",
       [&] { EXPECT_NE(text.find(L"|username|alice<BR>"), std::wstring::npos); }},
      {"login", [&] { return m_comms.Login(L"bob", L"bob-pass", text, L"2.1", true); },
       "original_admin=parent&user=bob&password=bob%2Dpass&sid={sid}&apptestingmode=true&appver=2%2E1&cid={cid}&"
       "loc=en%2DUS&affid=0&eol=%2D1&{dev}",
       [] {}},
      {"chronos", [&] { return m_comms.SyncTime(number); }, "sid={sid}", [&] { EXPECT_GT(number, 1600000000); }},
      {"commtest", [&] { return m_comms.CommsTest(text); }, "sid={sid}",
       [&] { EXPECT_EQ(text.rfind(L"|response|+<BR>", 0), 0u); }},
      {"allowsite",
       [&] { return m_comms.AddAllowOverride(L"alice", L"not sent", L"a.example", L"parent", L"parent-secret", true); },
       "user=parent&password=parent%2Dsecret&foruser=alice&url=a%2Eexample&sid={sid}&isglobal=on",
       [&] { EXPECT_EQ(m_store.Column("SELECT member || ' ' || value FROM overrides WHERE kind = 'allowsite'"),
                       std::vector<std::string>{"alice a.example"}); }},
      {"blocksite", [&] { return m_comms.AddBlockOverride(L"parent", L"parent-secret", L"b.example", false); },
       "user=parent&password=parent%2Dsecret&url=b%2Eexample&sid={sid}&isglobal=off", [] {}},
      {"blockword", [&] { return m_comms.AddBlockKeyword(L"parent", L"parent-secret", L"poker", false); },
       "user=parent&password=parent%2Dsecret&word=poker&sid={sid}&isglobal=off", [] {}},
      {"getuserprefs", [&] { return m_comms.LoadPrefsFile(L"alice", L"alice-pass", text); },
       "user=alice&password=alice%2Dpass&sid={sid}",
       [&] { EXPECT_EQ(text, L"[allow]\nalice|school.example\n\n[block]\nalice|games.example\n"); }},
      {"getkeywords", [&] { return m_comms.LoadKeywordsFile(L"alice", L"alice-pass", text); },
       "user=alice&password=alice%2Dpass&sid={sid}", [&] { EXPECT_EQ(text, L"poker\ncasino\n"); }},
      {"getsearchterms", [&] { return m_comms.LoadSearchTerms(L"alice", L"alice-pass", text); },
       "user=alice&password=alice%2Dpass&sid={sid}", [&] { EXPECT_EQ(text, L"badterm\n"); }},
      {"getvideopatterns", [&] { return m_comms.LoadVideoPatterns(L"alice", L"alice-pass", text); },
       "user=alice&password=alice%2Dpass&sid={sid}", [&] { EXPECT_EQ(text, L"video.example/watch\n"); }},
      {"getdictionaries", [&] { return m_comms.LoadDictionariesFile(L"alice", L"alice-pass", text); },
       "user=alice&password=alice%2Dpass&sid={sid}&loc=en%2DUS", [&] { EXPECT_EQ(text, L"en words\n"); }},
      {"getpacketrules", [&] { return m_comms.LoadPacketDataFile(text); }, "sid={sid}",
       [&] { EXPECT_EQ(text, L"[ports]\n6667\n"); }},
      {"getemailclients", [&] { return m_comms.LoadEmailClientsFile(text); }, "sid={sid}",
       [&] { EXPECT_EQ(text, L"thunderbird\n"); }},
      {"getglobalprefs", [&] { return m_comms.LoadGlobalPrefsFile(text); }, "affid=0&sid={sid}",
       [&] { EXPECT_EQ(text, L"[allow]\n*|kinshield.example\n"); }},
      {"blockapp", [&] { return m_comms.AddBlockedProgram(L"alice", L"alice-pass", L"game.exe", L"Game", text); },
       "user=alice&password=alice%2Dpass&app=game%2Eexe&title=Game&sid={sid}&loc=en%2DUS",
       [&] { EXPECT_EQ(text, L"+"); }},
      {"notify", [&] { return m_comms.DispatchUsageAlert(L"alice", L"x.example\r\n"); },
       "user=alice&urllist=x%2Eexample%0D%0A&sid={sid}&loc=en%2DUS&affid=0&culture=&{dev}", [] {}},
      {"notify",
       [&] { return m_comms.DispatchPrivacyAlert(L"alice", L"http://p.example/", L"ssn", L"123"); },
       "user=alice&piiurl=http%3A%2F%2Fp%2Eexample%2F&piikeyword=ssn&piidata=123&sid={sid}&loc=en%2DUS&affid=0&"
       "culture=&{dev}",
       [] {}},
      {"timebank", [&] { return m_comms.ReportTimeUsage(L"alice", 200, number); },
       "user=alice&seconds=200&sid={sid}", [&] { EXPECT_EQ(number, 7000); }},
      {"timeextend", [&] { return m_comms.ExtendTimeBank(L"alice", L"parent", L"parent-secret", 100, number); },
       "user=alice&adminuser=parent&adminpass=parent%2Dsecret&seconds=100&sid={sid}",
       [&] { EXPECT_EQ(number, 7100); }},
      {"checkversion", [&] { return m_comms.CheckVersion(L"alice", L"alice-pass", text, false); },
       "user=alice&password=alice%2Dpass&sid={sid}",
       [&] { EXPECT_NE(text.find(L"|latestversion|2.0.0.0<BR>"), std::wstring::npos); }},
      {"sendemailreport",
       [&] { return m_comms.SendEmailReport(L"parent", L"parent-secret", L"1-2", L"pc", L"<r/>", text); },
       "user=parent&password=parent%2Dsecret&sid={sid}&daterange=1%2D2&computername=pc&reportdata=%3Cr%2F%3E",
       [] {}},
      {"login", [&] { return m_comms.GetARMailCount(L"alice", L"alice-pass", text, true); },
       "user=alice&password=alice%2Dpass&sid={sid}&apptestingmode=true", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const std::size_t before = m_store.Requests().size();
    EXPECT_EQ(c.run(), WAPI_Success);
    const auto requests = m_store.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const tests::standin::LoggedRequest& sent = requests.back();
    EXPECT_EQ(sent.command, c.word);
    EXPECT_EQ(sent.agent, "RUV 1.0");
    EXPECT_EQ(sent.contentType, "application/x-www-form-urlencoded");
    EXPECT_TRUE(MatchesForm(sent.body, c.form)) << sent.body;
    c.check();
  }
}

TEST_F(WebApiCommsTest, LoginStatusFollowsTheResponseAndTheReplyCheck) {
  const struct {
    const char* response;
    const char* sid;
    WebApiStatus status;
  } cases[] = {
      {"+", "right", WAPI_Success},
      {"-599x", "right", WAPI_Fail_ExportControl},
      {"-555", "right", WAPI_Fail_Blackout},
      {"-5550", "right", WAPI_Fail_Blackout},
      {"-556", "right", WAPI_Fail_TimeBankEmpty},
      {"-5", "right", WAPI_Fail_General},
      {"", "right", WAPI_Fail_General},
      {"+", "wrong", WAPI_Fail_Integrity},
      {"+", "none", WAPI_Fail_Integrity},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.response) + " " + c.sid);
    const std::string user = "scripted" + std::to_string(n++);
    Sql("INSERT INTO scripted_replies(command, user, response, sid) VALUES('login', '" + user + "', '" +
        c.response + "', '" + c.sid + "')");
    std::wstring reply;
    EXPECT_EQ(m_comms.Login(std::wstring(user.begin(), user.end()), L"x", reply, L"1.0", false), c.status);
    EXPECT_NE(reply.find(L"|response|"), std::wstring::npos);
  }

  // Nobody listens where the service's name leads.
  PointAt(platform::http::testing::UnusedLoopbackPort());
  std::wstring reply = L"stale";
  EXPECT_EQ(m_comms.Login(L"alice", L"alice-pass", reply, L"1.0", false), WAPI_Fail_EmptyReply);
  EXPECT_EQ(reply, L"");
}

TEST_F(WebApiCommsTest, OutTextsAndNumbersOnFailure) {
  Sql("INSERT INTO scripted_replies(command, user, response) VALUES('getkeywords', 'alice', '-1 refused'),"
      " ('getsearchterms', 'alice', '+'), ('timebank', 'alice', '-1')");
  std::wstring data;
  // A refusal leaves the whole reply; a success without "|data|" gives empty data.
  EXPECT_EQ(m_comms.LoadKeywordsFile(L"alice", L"alice-pass", data), WAPI_Fail_General);
  EXPECT_EQ(data.rfind(L"|response|-1 refused<BR>", 0), 0u);
  EXPECT_EQ(m_comms.LoadSearchTerms(L"alice", L"alice-pass", data), WAPI_Success);
  EXPECT_EQ(data, L"");
  // The caller's number stays when the report is refused.
  std::int32_t remaining = 77;
  EXPECT_EQ(m_comms.ReportTimeUsage(L"alice", 5, remaining), WAPI_Fail_General);
  EXPECT_EQ(remaining, 77);
  // The server's clock is taken even from a refusal.
  Sql("INSERT INTO scripted_replies(command, response, fields) VALUES('chronos', '-1', '|chronos|123<BR>')");
  std::int32_t clock = 0;
  EXPECT_EQ(m_comms.SyncTime(clock), WAPI_Fail_General);
  EXPECT_EQ(clock, 123);
  // A wrong password is the service's refusal, not a transport failure.
  EXPECT_EQ(m_comms.LoadPrefsFile(L"alice", L"wrong", data), WAPI_Fail_General);
  EXPECT_EQ(CWebAPIComms::GetResponseField(data).substr(0, 4), L"-501");
}

TEST_F(WebApiCommsTest, CertificateChecksStayOnWithoutTheTrustedCa) {
  std::wstring reply;
  // Without the setting only the system's roots are trusted.
  direct::DeleteValue(HKEY_LOCAL_MACHINE, kSettingsKey, kServiceCaFileValue);
  EXPECT_EQ(m_comms.CommsTest(reply), WAPI_Fail_EmptyReply);
  // Another CA does not vouch for the service's certificate either.
  tests::standin::TestCertificates other;
  const auto folder = testkit::MakeTempDir("otherca");
  ASSERT_TRUE(tests::standin::MakeTestCertificates(folder, {"services.kinshield.net"}, {}, other));
  SetSetting(kServiceCaFileValue, other.caFile.wstring());
  EXPECT_EQ(m_comms.CommsTest(reply), WAPI_Fail_EmptyReply);
  SetSetting(kServiceCaFileValue, m_certs.caFile.wstring());
  EXPECT_EQ(m_comms.CommsTest(reply), WAPI_Success);
}

// A login that fails for want of a setting or a certificate keeps its
// status (and so what the member is shown) and its short log line, and the
// client's log says in words what the installation lacks.
TEST_F(WebApiCommsTest, EachFailedLoginSaysInTheLogWhatIsMissing) {
  common::log::LWLogger& log = common::log::LWLogger::Instance();
  ASSERT_TRUE(log.Open(common::log::kClientLogName));
  const auto readLog = [] {
    return platform::text::WideToUtf8(platform::text::Utf16LeToWide(
        platform::ReadRegularFile(common::log::LWLogger::FileFor(common::log::kClientLogName)).bytes));
  };
  const std::wstring caFile = m_certs.caFile.wstring();
  const struct {
    const char* what;
    std::function<void()> arrange;
    WebApiStatus status;
    const char* shortLine;
    const char* words;
  } cases[] = {
      {"no ServiceWord", [] { direct::DeleteValue(HKEY_LOCAL_MACHINE, kSettingsKey, L"ServiceWord"); },
       WAPI_Fail_Integrity, "Login:Integrity Failed",
       "Login:the setting ServiceWord (HKLM\\Software\\Brackwater\\Settings) is not set"},
      {"a ServiceWord of the wrong form", [] { SetSetting(L"ServiceWord", L"Short"); }, WAPI_Fail_Integrity,
       "Login:Integrity Failed", "Login:the setting ServiceWord (HKLM\\Software\\Brackwater\\Settings) is not twelve"},
      {"another ServiceWord", [] { SetSetting(L"ServiceWord", L"OtherLetters"); }, WAPI_Fail_Integrity,
       "Login:Integrity Failed", "Login:the reply's integrity code does not match the setting ServiceWord"},
      {"no ServiceCAFile",
       [] { direct::DeleteValue(HKEY_LOCAL_MACHINE, kSettingsKey, kServiceCaFileValue); }, WAPI_Fail_EmptyReply,
       "Login:retbuffer empty",
       "Login:the web service's certificate for services.kinshield.net is not trusted: the setting ServiceCAFile"},
      {"a ServiceCAFile that is not there", [] { SetSetting(kServiceCaFileValue, L"/nonexistent/ca.pem"); },
       WAPI_Fail_EmptyReply, "Login:retbuffer empty", "ServiceCAFile names /nonexistent/ca.pem, which cannot be read"},
      {"nobody at the service's address",
       [] { PointAt(platform::http::testing::UnusedLoopbackPort()); }, WAPI_Fail_EmptyReply,
       "Login:retbuffer empty", "Login:nothing answers at services.kinshield.net (the setting AppURL), port 443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetSetting(L"ServiceWord", L"TwelveLetter");
    SetSetting(kServiceCaFileValue, caFile);
    PointAt(m_service->port());
    c.arrange();
    const std::size_t before = readLog().size();
    std::wstring reply;
    EXPECT_EQ(m_comms.Login(L"alice", L"alice-pass", reply, L"1.0", false), c.status);
    const std::string lines = readLog().substr(before);
    EXPECT_NE(lines.find(c.shortLine), std::string::npos) << lines;
    EXPECT_NE(lines.find(c.words), std::string::npos) << lines;
  }
  log.Close();
}

TEST(ServiceFailureWordsTest, CertificateAndTransportFailuresNameTheSettingAndTheHost) {
  const struct {
    TransportFailure failure;
    const wchar_t* words;
  } cases[] = {
      {{ERROR_INTERNET_INVALID_CA, L"svc.example", L"/etc/ca.pem", true},
       L"the web service's certificate for svc.example is not trusted: the setting ServiceCAFile "
       L"(HKLM\\Software\\Brackwater\\Settings) must name the PEM file of the CA that signed it, unless the "
       L"system's roots hold that CA; the CA in /etc/ca.pem (ServiceCAFile) did not sign it"},
      {{ERROR_INTERNET_SECURITY_CHANNEL_ERROR, L"svc.example", L"", false}, L"; ServiceCAFile is not set"},
      {{ERROR_INTERNET_NAME_NOT_RESOLVED, L"svc.example", L"", false},
       L"the web service's host svc.example (the setting AppURL) cannot be resolved"},
      {{ERROR_INTERNET_TIMEOUT, L"svc.example", L"", false}, L"svc.example (the setting AppURL) did not answer in time"},
      {{0, L"svc.example", L"", false}, L"svc.example (the setting AppURL) answered, but with no reply text"},
      {{ERROR_INTERNET_CONNECTION_RESET, L"svc.example", L"", false},
       L"the exchange with svc.example (the setting AppURL) failed (error 12031)"},
  };
  for (const auto& c : cases) {
    const std::wstring words = TransportFailureWords(c.failure);
    EXPECT_NE(words.find(c.words), std::wstring::npos) << platform::text::WideToUtf8(words);
  }
}

TEST_F(WebApiCommsTest, UseHttpSendsPlainTextToTheSamePortAndPingStaysOnTls) {
  const int securePort = m_service->port();
  const auto plain = StartPlainService();
  PointAt(plain->port());
  SetSettingDword(L"UseHTTP", 1);
  ForgetAllProductSettings();
  std::wstring reply;
  EXPECT_EQ(m_comms.CommsTest(reply), WAPI_Success);
  EXPECT_FALSE(PingServer());  // a TLS ping to a plain server fails
  PointAt(securePort);
  EXPECT_TRUE(PingServer());
  const auto requests = m_store.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().route, "ping");
  EXPECT_EQ(requests.back().body, "ping");
  plain->Stop();
}

}  // namespace
}  // namespace client::server
