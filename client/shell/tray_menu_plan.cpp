#include "client/shell/tray_menu_plan.h"

#include "client/shell/main_commands.h"

namespace client::shell {
namespace {

void AddSupportEdits(const TrayMenuFacts& facts, TrayMenuPlan& plan) {
  if (facts.supportCodeMissing) {
    plan.remove.push_back(kCmdToggleRoaming);
    plan.remove.push_back(kCmdDisableFiltering);
    if (facts.logViewAllowed) {
      plan.relabel.emplace_back(kCmdLogViewer, facts.logViewSupportLabel);
    } else {
      plan.remove.push_back(kCmdLogViewer);
    }
    return;
  }
  plan.relabel.emplace_back(kCmdLogViewer, facts.logViewLabel);
  plan.relabel.emplace_back(kCmdToggleRoaming, facts.roamingText);
  if (!facts.disableItemAvailable) plan.remove.push_back(kCmdDisableFiltering);
}

void AddLoginEdits(const TrayMenuFacts& facts, TrayMenuPlan& plan) {
  plan.relabel.emplace_back(kCmdLogout, facts.logoutLabel + facts.shortUserName);
  if (!facts.saveLoginOn) plan.remove.push_back(kCmdLogoutAndForget);
  AddSupportEdits(facts, plan);
}

}  // namespace

TrayMenuPlan PlanTrayMenu(const TrayMenuFacts& facts) {
  TrayMenuPlan plan;
  const int base = facts.esr ? 4 : 0;
  if (facts.filteringOff) {
    plan.position = facts.esr ? 6 : 2;
    return plan;
  }
  if (facts.controlAndShift) {
    plan.position = 3;
    if (facts.esr || !facts.testingEnabled) plan.removeLast = 2;
    return plan;
  }
  plan.releaseSessionLock = true;
  plan.defaultItem = kCmdShowSplash;
  if (facts.loggedIn) {
    plan.position = base + 1;
    AddLoginEdits(facts, plan);
  } else {
    plan.position = base;
    if (!facts.esr && !facts.disableItemAvailable) plan.remove.push_back(kCmdDisableFiltering);
  }
  return plan;
}

}  // namespace client::shell
