#include "client/usagelog/session_usage_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/settings/session_facade.h"
#include "client/settings/testing/anna_session.h"
#include "client/settings/usage_log_hooks.h"
#include "client/usagelog/testing/queued_records.h"
#include "client/usagelog/usage_log_files.h"
#include "client/usagelog/usage_logging_thread.h"

namespace client::usagelog {
namespace {

class SessionUsageLogTest : public settings::testing::AnnaSessionFixture {
 protected:
  void SetUp() override {
    AnnaSessionFixture::SetUp();
    ConnectSessionUsageLog();
    testing::TakeQueuedLines();
  }
  void TearDown() override {
    settings::SetUsageLogHooks({});
    AnnaSessionFixture::TearDown();
  }
};

// The session's own decisions become records stamped with the member's
// name and the client clock; an account question makes none.
TEST_F(SessionUsageLogTest, TheSessionsDecisionsBecomeTheMembersRecords) {
  ASSERT_EQ(settings::Session_Login(L"anna", L"anna-pass", false), 0);
  testing::TakeQueuedLines();
  EXPECT_FALSE(settings::Session_CheckProgram(L"80,fine.exe", L"Fine"));
  EXPECT_TRUE(settings::Session_CheckProgram(L"80,game.exe", L""));
  EXPECT_FALSE(settings::Session_CheckProtocol(L"99"));
  EXPECT_TRUE(settings::Session_CheckEmailCorrespondent(L"Someone <x@else.example>", true));
  EXPECT_TRUE(settings::Session_CheckEmailCorrespondent(L"x@else.example", false));
  EXPECT_TRUE(settings::Session_IsBlockedEmailAccount(L"other@mail.example"));
  const auto records = testing::TakeQueuedRecords();
  ASSERT_EQ(records.size(), 5u) << "an account question makes no record";
  for (const auto& r : records) {
    ASSERT_TRUE(r) << "every line reads back";
    EXPECT_EQ(r->GetUserName(), L"anna");
    EXPECT_EQ(r->Time(), m_clock);
  }
  ASSERT_EQ(records[0]->Kind(), UsageLog_App);
  const auto& fine = static_cast<const CUsageLogRequestApp&>(*records[0]);
  EXPECT_FALSE(fine.m_blocked);
  EXPECT_EQ(fine.m_program, L"80,fine.exe");
  EXPECT_EQ(fine.m_description, L"Fine");
  EXPECT_TRUE(static_cast<const CUsageLogRequestApp&>(*records[1]).m_blocked);
  ASSERT_EQ(records[2]->Kind(), UsageLog_Protocol);
  EXPECT_FALSE(static_cast<const CUsageLogRequestProtocol&>(*records[2]).m_blocked);
  ASSERT_EQ(records[3]->Kind(), UsageLog_Email);
  const auto& mail = static_cast<const CUsageLogRequestEmail&>(*records[3]);
  EXPECT_EQ(mail.m_address, L"x@else.example");
  EXPECT_TRUE(mail.m_inbound);
  EXPECT_TRUE(mail.m_blocked);
  EXPECT_EQ(static_cast<const CUsageLogRequestEmail&>(*records[4]).m_address, L"UNKNOWN");
}

// The whole road: a decision's record reaches the day's file through the
// usage-logging thread and reads back as the member's.
TEST_F(SessionUsageLogTest, DecisionsReachTheDailyFileThroughTheLoggingThread) {
  ASSERT_EQ(settings::Session_Login(L"anna", L"anna-pass", false), 0);
  std::filesystem::remove(DailyLogPath());
  ASSERT_TRUE(StartUsageLoggingThread());
  EXPECT_TRUE(settings::Session_CheckProgram(L"80,game.exe", L"Game\r\nover"));
  EXPECT_FALSE(settings::Session_CheckProtocol(L"99"));
  StopUsageLoggingThread();
  const auto records = ReadLogFile(DailyLogPath());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->Kind(), UsageLog_App);
  EXPECT_EQ(static_cast<const CUsageLogRequestApp&>(*records[0]).m_description, L"Game  over");
  EXPECT_EQ(records[1]->Kind(), UsageLog_Protocol);
  for (const auto& r : records) EXPECT_EQ(r->GetUserName(), L"anna");
}

}  // namespace
}  // namespace client::usagelog
