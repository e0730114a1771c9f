#include "client/settings/login_failure.h"

#include <gtest/gtest.h>

#include <string>

#include "client/server/testing/server_test_support.h"
#include "client/settings/session_facade.h"
#include "platform/http/testing/loopback.h"

namespace client::settings {
namespace {

class LoginFailureTest : public server::testing::StandInFixture {
 protected:
  void TearDown() override {
    Session_Logout();
    StandInFixture::TearDown();
  }
};

TEST_F(LoginFailureTest, EveryRefusalReachesTheCallerWithItsKindAndStatus) {
  struct {
    const char* response;
    const char* sid;
    int kind;
    const wchar_t* status;
    const wchar_t* message;
    unsigned stringId;
  } cases[] = {
      {"-501", "right", 0, L"100", L"", 680},
      {"-501 account closed", "right", 0, L"100", L"", 680},
      {"-7 wrong password", "right", 0, L"000", L"-7 wrong password", 680},
      {"-555", "right", 1, L"200", L"", 683},
      {"-556", "right", 2, L"300", L"", 684},
      {"+", "wrong", 5, L"500", L"", 686},
      {"-599", "right", 10, L"700", L"", 688},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    const std::string user = "refused" + std::to_string(n++);
    Sql("INSERT INTO scripted_replies(command, user, response, sid) VALUES('login', '" + user + "', '" +
        c.response + "', '" + c.sid + "')");
    EXPECT_EQ(Session_Login(std::wstring(user.begin(), user.end()), L"x", false), 1);
    EXPECT_FALSE(Session_IsLoggedIn());
    const auto failure = Session_GetLastLoginFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->GetKind(), c.kind);
    EXPECT_EQ(failure->Message(), c.message);
    EXPECT_EQ(failure->MessageStringId(), c.stringId);
    EXPECT_EQ(GetLoginStatusText(), c.status);
  }

  // A login that succeeds clears what the refusals left.
  ASSERT_EQ(Session_Login(L"alice", L"alice-pass", false), 0);
  EXPECT_FALSE(Session_GetLastLoginFailure());
  EXPECT_EQ(GetLoginStatusText(), L"000");
  Session_Logout();

  // Nobody answers.
  PointAt(platform::http::testing::UnusedLoopbackPort());
  EXPECT_EQ(Session_Login(L"anna", L"x", false), 1);
  ASSERT_TRUE(Session_GetLastLoginFailure());
  EXPECT_EQ(Session_GetLastLoginFailure()->GetKind(), 4);
  EXPECT_EQ(GetLoginStatusText(), L"400");
}

TEST(LoginStatusTest, KindsWithoutANamedCodeShowTheGeneralMessage) {
  const CLoginException other(3);
  EXPECT_EQ(other.MessageStringId(), 682u);
  EXPECT_EQ(GetLoginStatusText(), L"800");
  const CLoginException emptyReply(4);
  EXPECT_TRUE(emptyReply.MessageTakesProductName());
  SetLoginStatusText(L"000");
  const CLoginException explained = CLoginException::CLoginExceptionText(L"-9 no");
  EXPECT_EQ(explained.GetKind(), 0);
  EXPECT_EQ(GetLoginStatusText(), L"000");
}

}  // namespace
}  // namespace client::settings
