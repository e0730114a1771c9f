#include "client/shell/tray_menu_plan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/shell/main_commands.h"

namespace client::shell {
namespace {

bool Removes(const TrayMenuPlan& plan, UINT command) {
  return std::find(plan.remove.begin(), plan.remove.end(), command) != plan.remove.end();
}

std::wstring LabelOf(const TrayMenuPlan& plan, UINT command) {
  for (const auto& [id, label] : plan.relabel) {
    if (id == command) return label;
  }
  return L"-";
}

TrayMenuFacts Member() {
  TrayMenuFacts facts;
  facts.loggedIn = true;
  facts.shortUserName = L"ella";
  facts.logoutLabel = L"Log out ";
  facts.logViewLabel = L"Activity log";
  facts.logViewSupportLabel = L"Activity log (support)";
  facts.roamingText = L"Prevent roaming";
  return facts;
}

TEST(TrayMenuPlanTest, TheMenuFollowsEditionStateAndModifiers) {
  const struct {
    const char* what;
    bool esr, off, ctrlShift, loggedIn, testing;
    int position, removeLast;
    UINT defaultItem;
  } cases[] = {
      {"standard, nobody", false, false, false, false, false, 0, 0, kCmdShowSplash},
      {"standard, member", false, false, false, true, false, 1, 0, kCmdShowSplash},
      {"standard, off", false, true, false, true, false, 2, 0, 0},
      {"standard, off wins over ctrl+shift", false, true, true, false, false, 2, 0, 0},
      {"standard, support", false, false, true, true, false, 3, 2, 0},
      {"standard, support while testing", false, false, true, true, true, 3, 0, 0},
      {"other edition, nobody", true, false, false, false, false, 4, 0, kCmdShowSplash},
      {"other edition, member", true, false, false, true, false, 5, 0, kCmdShowSplash},
      {"other edition, off", true, true, false, false, false, 6, 0, 0},
      {"other edition, support, testing or not", true, false, true, false, true, 3, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrayMenuFacts facts = Member();
    facts.esr = c.esr;
    facts.filteringOff = c.off;
    facts.controlAndShift = c.ctrlShift;
    facts.loggedIn = c.loggedIn;
    facts.testingEnabled = c.testing;
    const TrayMenuPlan plan = PlanTrayMenu(facts);
    EXPECT_EQ(plan.position, c.position);
    EXPECT_EQ(plan.removeLast, c.removeLast);
    EXPECT_EQ(plan.defaultItem, c.defaultItem);
  }
}

TEST(TrayMenuPlanTest, LoginAndSupportEditsOfTheMemberMenu) {
  TrayMenuFacts facts = Member();
  facts.supportCodeMissing = true;
  facts.logViewAllowed = false;
  TrayMenuPlan plan = PlanTrayMenu(facts);
  EXPECT_EQ(LabelOf(plan, kCmdLogout), L"Log out ella");
  EXPECT_TRUE(Removes(plan, kCmdLogoutAndForget));  // no remembered login
  EXPECT_TRUE(Removes(plan, kCmdToggleRoaming));
  EXPECT_TRUE(Removes(plan, kCmdDisableFiltering));
  EXPECT_TRUE(Removes(plan, kCmdLogViewer));

  facts.saveLoginOn = true;
  facts.logViewAllowed = true;
  plan = PlanTrayMenu(facts);
  EXPECT_FALSE(Removes(plan, kCmdLogoutAndForget));
  EXPECT_EQ(LabelOf(plan, kCmdLogViewer), L"Activity log (support)");

  facts.supportCodeMissing = false;
  plan = PlanTrayMenu(facts);
  EXPECT_EQ(LabelOf(plan, kCmdLogViewer), L"Activity log");
  EXPECT_EQ(LabelOf(plan, kCmdToggleRoaming), L"Prevent roaming");
  EXPECT_TRUE(Removes(plan, kCmdDisableFiltering));
  facts.disableItemAvailable = true;
  EXPECT_FALSE(Removes(PlanTrayMenu(facts), kCmdDisableFiltering));

  // Nobody logged in: the disable item only when it is available.
  facts.loggedIn = false;
  facts.disableItemAvailable = false;
  EXPECT_TRUE(Removes(PlanTrayMenu(facts), kCmdDisableFiltering));
  facts.disableItemAvailable = true;
  EXPECT_FALSE(Removes(PlanTrayMenu(facts), kCmdDisableFiltering));
}

}  // namespace
}  // namespace client::shell
