#include "tools/kssettings/kssettings_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "client/server/testing/server_test_support.h"
#include "client/settings/data_folder.h"
#include "client/settings/session_hooks.h"

namespace tools::kssettings {
namespace {

class KsSettingsTest : public client::server::testing::StandInFixture {};

TEST_F(KsSettingsTest, PrintsTheSessionsAnswersBeforeAndAfterLogout) {
  client::settings::FreeFolderPaths();
  std::ostringstream out, err;
  ASSERT_EQ(RunKsSettings({"anna", "anna-pass", "AB:80,game.exe", "AB:80,fine.exe", "http://school.example/",
                           "http://games.example/", "http://library.example/", "EM:MSG,Grandma <grandma@family.example>",
                           "logout", "http://school.example/", "AB:80,game.exe", "AB:80,fine.exe"},
                          out, err),
            0)
      << err.str();
  EXPECT_EQ(out.str(),
            "logged in as anna\n"
            "  AB:80,game.exe -> AB:Y\n"
            "  AB:80,fine.exe -> AB:N\n"
            "  http://school.example/ -> N ovr\n"
            "  http://games.example/ -> Y ovr\n"
            "  http://library.example/ -> N ovr\n"
            "  EM:MSG,Grandma <grandma@family.example> -> EM:N\n"
            "logged out; the default profile answers\n"
            "  http://school.example/ -> Y norapp\n"
            "  AB:80,game.exe -> AB:Y\n"
            "  AB:80,fine.exe -> AB:N\n");
}

TEST_F(KsSettingsTest, ShowsTheTimeLeft) {
  client::settings::SessionHooks hooks;
  std::uint32_t clock = 5000;
  hooks.clientClock = [&] { return clock; };
  client::settings::SetSessionHooks(hooks);
  std::ostringstream out, err;
  EXPECT_EQ(RunKsSettings({"anna", "anna-pass", "time", "wait:0", "time"}, out, err), 0) << err.str();
  client::settings::SetSessionHooks({});
  EXPECT_EQ(out.str(),
            "logged in as anna\n"
            "  time left: 3600 s (time bank)\n"
            "  (0 s pass)\n"
            "  time left: 3600 s (time bank)\n");
}

TEST_F(KsSettingsTest, BadArgumentsAndBadLogin) {
  std::ostringstream out, err;
  EXPECT_EQ(RunKsSettings({"anna"}, out, err), 2);
  EXPECT_EQ(RunKsSettings({"anna", "wrong"}, out, err), 1);
}

}  // namespace
}  // namespace tools::kssettings
