#include "core/service/filter/redirect_answers.h"

#include <gtest/gtest.h>

#include <string>

#include "core/service/filter/testing/filter_test_support.h"

namespace core::service {
namespace {

using testing::FilterTest;

TEST(RedirectAnswersTest, TextsByteForByte) {
  const RedirectPageTexts branded{"http://d.test/ksd.php", "de-AT", "acme", "12"};
  const RedirectPageTexts unbranded{"http://d.test/Zelvi/denied.php", "en-US", "", "0"};
  const RedirectPageTexts login{"http://d.test/browserlogin.php", "fr-FR", "acme", "5"};
  struct Case {
    const char* what;
    std::string answer;
    std::string expected;
  } cases[] = {
      {"denied, with brand", BuildDeniedPageAnswer(branded, "http://bad.test/a?b=c", "cat&cat=3,"),
       "HTTP/1.1 302 Found\r\nLocation: http://d.test/ksd.php?lang=de-AT&brand=acme&affid=12"
       "&site=http%3A%2F%2Fbad.test%2Fa%3Fb%3Dc&r=cat%26cat%3D3%2C\r\n\r\n"},
      {"denied, no brand", BuildDeniedPageAnswer(unbranded, "http://x.test/", "norapp"),
       "HTTP/1.1 302 Found\r\nLocation: http://d.test/Zelvi/denied.php?lang=en-US&affid=0"
       "&site=http%3A%2F%2Fx.test%2F&r=norapp\r\n\r\n"},
      {"denied, empty site and reason", BuildDeniedPageAnswer(unbranded, "", ""),
       "HTTP/1.1 302 Found\r\nLocation: http://d.test/Zelvi/denied.php?lang=en-US&affid=0&site=&r=\r\n\r\n"},
      {"login page", BuildLoginPageAnswer(login, "http://x.test/p"),
       "HTTP/1.1 302 Found\r\nLocation: http://d.test/browserlogin.php?lang=fr-FR&brand=acme&affid=5"
       "&site=http%3A%2F%2Fx.test%2Fp\r\n\r\n"},
      // A site and a reason never end the header line or add a parameter
      // of their own: line ends, blanks, "&", "%" and bytes above 0x7F are
      // encoded; only letters, digits and "-._~" stay.
      {"denied, a site and a reason that would break the header",
       BuildDeniedPageAnswer(unbranded, "http://x.test/a b\r\nSet-Cookie: k=v&r=allow%\xE9",
                             "two words\r\n&x=1-._~"),
       "HTTP/1.1 302 Found\r\nLocation: http://d.test/Zelvi/denied.php?lang=en-US&affid=0"
       "&site=http%3A%2F%2Fx.test%2Fa%20b%0D%0ASet-Cookie%3A%20k%3Dv%26r%3Dallow%25%E9"
       "&r=two%20words%0D%0A%26x%3D1-._~\r\n\r\n"},
      {"login page, a site with a line end", BuildLoginPageAnswer(login, "http://x.test/\r\n\r\n<html>"),
       "HTTP/1.1 302 Found\r\nLocation: http://d.test/browserlogin.php?lang=fr-FR&brand=acme&affid=5"
       "&site=http%3A%2F%2Fx.test%2F%0D%0A%0D%0A%3Chtml%3E\r\n\r\n"},
      {"plain redirect", BuildPlainRedirectAnswer("http://search.test/?q=a&safe=on"),
       "HTTP/1.1 302 Found\r\nLocation: http://search.test/?q=a&safe=on\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, c.expected) << c.what;
}

// The filter's answers as recorded on the connection record: the page of
// the installed client, the product's settings, and the record fields.
TEST_F(FilterTest, RecordsEachAnswerWithItsTypePortAndReason) {
  MakeFilter(LoggedInRules());
  struct Kind {
    int clientKind;
    const char* page;
  } kinds[] = {{ClientKind_Lookward, "/60.php"},
               {ClientKind_Ksd, "/ksd.php"},
               {ClientKind_Zelvimax, "/Zelvi/denied.php"},
               {ClientKind_Wagerlock, "/denied.php"},
               {ClientKind_None, "/ksd.php"}};
  for (const Kind& kind : kinds) {
    MakeFilter(LoggedInRules());
    m_client->SetClientKind(kind.clientKind);
    const auto record = Record(1, L"1.2.3.4", 80);
    m_filter->Answers().RedirectToDeniedPage(*record, "http://bad.test/", 80, "Y-reason");
    // The registry value "Brand" is never set in this program: no "&brand=".
    EXPECT_EQ(record->RedirectStream(), std::string("HTTP/1.1 302 Found\r\nLocation: http://denied.test") +
                                            kind.page + "?lang=en-US&affid=77&site=http%3A%2F%2Fbad.test%2F&r=Y-reason\r\n\r\n");
    EXPECT_EQ(record->m_action, NetAction_Redirect);
    EXPECT_EQ(record->m_type, CR_WebRequest);
    EXPECT_EQ(record->m_redirectPort, 80);
    EXPECT_EQ(record->Reason(), "Y-reason");
  }

  const auto login = Record(2, L"1.2.3.4", 80);
  m_filter->Answers().RedirectToLoginPage(*login, "http://x.test/", 80);
  EXPECT_EQ(login->RedirectStream(),
            "HTTP/1.1 302 Found\r\nLocation: http://denied.test/browserlogin.php?lang=en-US&affid=77"
            "&site=http%3A%2F%2Fx.test%2F\r\n\r\n");
  EXPECT_EQ(login->m_type, CR_WebRequest);
  EXPECT_EQ(login->Reason(), "");

  const auto plain = Record(3, L"1.2.3.4", 80);
  m_filter->Answers().RedirectToURL(*plain, "http://safe.test/");
  EXPECT_EQ(plain->RedirectStream(), "HTTP/1.1 302 Found\r\nLocation: http://safe.test/\r\n\r\n");
  EXPECT_EQ(plain->m_type, CR_SafeSearch);
  EXPECT_EQ(plain->m_redirectPort, 0);
}

TEST_F(FilterTest, SettersDropOneTrailingNulAndEmptyMeansWorkOutAgain) {
  MakeFilter(LoggedInRules());
  m_filter->Answers().SetLocale(std::string("de-DE\0", 6));
  EXPECT_EQ(m_filter->Answers().Locale(), "de-DE");
  m_filter->Answers().SetAffID(std::string("42\0", 3));
  EXPECT_EQ(m_filter->Answers().AffID(), "42");
  m_filter->Answers().SetRedirectUrl(std::string("http://elsewhere.test/d.php\0", 28));
  EXPECT_EQ(m_filter->Answers().DeniedPageUrl(), "http://elsewhere.test/d.php");

  // Empty: worked out from the settings and the installed client again.
  m_filter->Answers().SetRedirectUrl("");
  m_client->SetClientKind(ClientKind_Wagerlock);
  EXPECT_EQ(m_filter->Answers().DeniedPageUrl(), "http://denied.test/denied.php");
  m_filter->Answers().SetAffID("");
  EXPECT_EQ(m_filter->Answers().AffID(), "0");  // no "AffID" value in this program's registry
  m_filter->Answers().SetLocale("");
  EXPECT_FALSE(m_filter->Answers().Locale().empty());
  EXPECT_EQ(m_filter->Answers().LoginPageUrl(), "http://denied.test/browserlogin.php");
}

}  // namespace
}  // namespace core::service
