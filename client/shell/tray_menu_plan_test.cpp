#include "client/shell/tray_menu_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include "client/shell/main_commands.h"
#include "platform/resources/resource_module.h"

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

// The bundle's menu 130: each menu's items by position, in order, with
// their labels (0 for a separator).
struct BundleMenus {
  std::map<int, std::vector<std::pair<UINT, std::string>>> items;

  BundleMenus() {
    platform::resources::SetModuleSearchFolder(KS_RESOURCE_MODULES_DIR);
    const auto module = platform::resources::ResourceModule::Load("ksdloc_en-US");
    const auto xml = module ? module->LoadBytes(platform::resources::kTypeMenu, kTrayMenuResource) : std::nullopt;
    if (!xml) return;
    const std::regex item(R"re(id="m(\d)_(\d+|sep\d+)"(?:><property name="label">([^<]*))?)re");
    for (std::sregex_iterator it(xml->begin(), xml->end(), item), end; it != end; ++it) {
      const std::string id = (*it)[2];
      const UINT command = id.rfind("sep", 0) == 0 ? 0 : static_cast<UINT>(std::stoul(id));
      items[std::stoi((*it)[1])].emplace_back(command, (*it)[3]);
    }
  }
  bool Has(int position, UINT command) const {
    const auto found = items.find(position);
    if (found == items.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](const auto& i) { return i.first == command; });
  }
};

// Every command the main window carries out for the tray is on a menu,
// each where the tray's edits look for it; the parent's block commands on
// the member's menus only (they act on her session).
TEST(TrayMenuPlanTest, TheBundlesMenusCarryEveryCommandWhereTheTrayLooksForIt) {
  const BundleMenus menus;
  ASSERT_EQ(menus.items.size(), 7u);
  const std::set<UINT> withoutCounterpart = {kCmdNothing1, kCmdNothing2, kCmdDiagnostics, kCmdShowPopProxy};
  for (UINT command = kCmdShowSplash; command <= kCmdTestBalloons; ++command) {
    const bool known = !PortalPageOf(command).empty() ||
                       std::set<UINT>{kCmdShowSplash, kCmdLogin, kCmdLogout, kCmdLogoutAndForget, kCmdCommsWizard,
                                      kCmdDumpCategoryCache, kCmdClearCategoryCache, kCmdLogViewer, kCmdFixToolbar,
                                      kCmdClockBox, kCmdEnableFiltering, kCmdBlockSite, kCmdBlockKeyword,
                                      kCmdBlockProgram, kCmdExit, kCmdDumpProtocols, kCmdTimeExtend,
                                      kCmdTimeRemaining, kCmdCheckUpdates, kCmdPingSocketFilters,
                                      kCmdDisableFiltering, kCmdToggleRoaming, kCmdTesting, kCmdForcedReport,
                                      kCmdTestBalloons}
                           .count(command) != 0;
    if (!known || withoutCounterpart.count(command) != 0) continue;
    bool somewhere = false;
    for (int position = 0; position < 7; ++position) somewhere = somewhere || menus.Has(position, command);
    EXPECT_TRUE(somewhere) << command;
  }
  const struct {
    const char* what;
    std::vector<int> positions;
    std::vector<UINT> commands;
    bool present;
  } rows[] = {
      {"the parent blocks on the spot, for the member logged in", {1, 5},
       {kCmdBlockSite, kCmdBlockKeyword, kCmdBlockProgram, kCmdTimeExtend, kCmdTimeRemaining}, true},
      {"no block without a member", {0, 2, 3, 4, 6}, {kCmdBlockSite, kCmdBlockKeyword, kCmdBlockProgram}, false},
      {"the default item of the login menus", {0, 1, 4, 5}, {kCmdShowSplash}, true},
      {"the login edits' items", {1, 5}, {kCmdLogout, kCmdLogoutAndForget}, true},
      {"the support edits' items", {1, 5}, {kCmdLogViewer, kCmdToggleRoaming, kCmdDisableFiltering}, true},
      {"the disable item nobody logged in", {0}, {kCmdDisableFiltering}, true},
      {"filtering switched on again", {2, 6}, {kCmdEnableFiltering}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const int position : row.positions) {
      for (const UINT command : row.commands) EXPECT_EQ(menus.Has(position, command), row.present) << position << " " << command;
    }
  }
  // Without the testing switch the support menu loses its last two items:
  // the summary report's testing tools, never Exit.
  const auto& support = menus.items.at(3);
  ASSERT_GE(support.size(), 3u);
  EXPECT_EQ(support[support.size() - 2].first, kCmdForcedReport);
  EXPECT_EQ(support.back().first, kCmdTesting);
  EXPECT_TRUE(menus.Has(3, kCmdExit));
}

}  // namespace
}  // namespace client::shell
