#include "tools/kswebapi/kswebapi_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "client/server/testing/server_test_support.h"
#include "client/server/service_overrides.h"

namespace tools::kswebapi {
namespace {

class KsWebApiTest : public client::server::testing::StandInFixture {
 protected:
  void TearDown() override {
    client::server::SetServiceOverrides({});
    StandInFixture::TearDown();
  }

  int Run(const std::vector<std::string>& args) {
    m_out.str("");
    m_err.str("");
    return RunKsWebApi(args, m_out, m_err);
  }

  std::ostringstream m_out;
  std::ostringstream m_err;
};

TEST_F(KsWebApiTest, LogsAFamilyMemberInAndPrintsTheReplyFields) {
  // The settings the fixture wrote are not needed when the options say it all.
  client::server::testing::ClearProductKeys();
  const std::string connect = "services.kinshield.net:443:127.0.0.1:" + std::to_string(m_service->port());
  EXPECT_EQ(Run({"--service", "services.kinshield.net", "--connect-to", connect, "--ca", m_certs.caFile.string(),
                 "--word", client::server::testing::kServiceWord, "login", "user=alice", "password=alice-pass",
                 "appver=1.0"}),
            0)
      << m_err.str();
  EXPECT_NE(m_out.str().find("Login (login): WAPI_Success (0)"), std::string::npos) << m_out.str();
  EXPECT_NE(m_out.str().find("  username: alice\n"), std::string::npos);
  EXPECT_NE(m_out.str().find("  adminuser: parent\n"), std::string::npos);
}

TEST_F(KsWebApiTest, StatusesAndUsageErrors) {
  EXPECT_EQ(Run({"Login", "user=alice", "password=wrong"}), 1);
  EXPECT_NE(m_out.str().find("WAPI_Fail_General (1)"), std::string::npos) << m_out.str();
  EXPECT_EQ(Run({"ReportTimeUsage", "user=alice", "seconds=60"}), 0);
  EXPECT_NE(m_out.str().find("  number: 7140\n"), std::string::npos) << m_out.str();
  EXPECT_EQ(Run({"getkeywords", "user=alice", "password=alice-pass"}), 0);
  EXPECT_NE(m_out.str().find("  data: poker\ncasino\n"), std::string::npos) << m_out.str();
  EXPECT_EQ(Run({"nosuchcommand"}), 2);
  EXPECT_EQ(Run({"login", "colour=red"}), 2);
  EXPECT_EQ(Run({"--bogus"}), 2);
}

}  // namespace
}  // namespace tools::kswebapi
