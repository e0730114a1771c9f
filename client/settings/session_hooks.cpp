#include "client/settings/session_hooks.h"

#include <ctime>

#include "client/settings/disablement.h"

namespace client::settings {
namespace {

SessionHooks& Current() {
  static SessionHooks hooks;
  return hooks;
}

}  // namespace

void SetSessionHooks(SessionHooks hooks) { Current() = std::move(hooks); }

bool HookFilteringDisabled() {
  if (Current().isFilteringDisabled) return Current().isFilteringDisabled();
  return CDisablement::IsDisabled();
}

void HookShowNote(const std::wstring& title, const std::wstring& text) {
  if (Current().showNote) Current().showNote(title, text);
}

std::uint32_t HookClientClock() {
  if (Current().clientClock) return Current().clientClock();
  return static_cast<std::uint32_t>(std::time(nullptr));
}

void HookSyncClientClock() {
  if (Current().syncClientClock) Current().syncClientClock();
}

bool HookStartSessionTimers() { return Current().startSessionTimers && Current().startSessionTimers(); }

std::int64_t HookWallClock() {
  if (Current().wallClock) return Current().wallClock();
  return static_cast<std::int64_t>(std::time(nullptr));
}

void HookShowTimeRemaining(std::uint32_t seconds) {
  if (Current().showTimeRemaining) Current().showTimeRemaining(seconds);
}

void HookShowFilterState(FilterState state) {
  if (Current().showFilterState) Current().showFilterState(state);
}

int HookShowLoginFailure(const CLoginException& failure, bool exportControl) {
  return Current().showLoginFailure ? Current().showLoginFailure(failure, exportControl) : 1;
}

int HookShowNoFilterAccess() { return Current().showNoFilterAccess ? Current().showNoFilterAccess() : 1; }

bool HookRunBesideLoop(const std::function<void()>& work) {
  const SessionHooks& hooks = Current();
  return hooks.runBesideLoop && hooks.runBesideLoop(work);
}

bool HookShowLoginDialog(bool automatic) {
  return Current().showLoginDialog && Current().showLoginDialog(automatic);
}

void HookSetAutoLoginDone(bool done) {
  if (Current().setAutoLoginDone) Current().setAutoLoginDone(done);
}

bool HookAskAdminCredentials(std::wstring& user, std::wstring& password, bool retry) {
  return Current().askAdminCredentials && Current().askAdminCredentials(user, password, retry);
}

int HookAskDisableMode(bool authorisationRequired) {
  return Current().askDisableMode ? Current().askDisableMode(authorisationRequired) : -1;
}

void HookShowDisableDone(int kind) {
  if (Current().showDisableDone) Current().showDisableDone(kind);
}

void HookShowMediaPlayerNotice() {
  if (Current().showMediaPlayerNotice) Current().showMediaPlayerNotice();
}

void HookShowEndOfLifeNotice(const std::wstring& url) {
  if (Current().showEndOfLifeNotice) Current().showEndOfLifeNotice(url);
}

bool HookConnectCategorisation() {
  return !Current().connectCategorisation || Current().connectCategorisation();
}

void HookDropCategorisation() {
  if (Current().dropCategorisation) Current().dropCategorisation();
}

void HookShutdownCategorisation() {
  if (Current().shutdownCategorisation) Current().shutdownCategorisation();
}

void HookCloseSessionWindows() {
  if (Current().closeSessionWindows) Current().closeSessionWindows();
}

void HookSetClientState(bool loggedIn) {
  if (Current().setClientState) Current().setClientState(loggedIn);
}

void HookSetLoggedOutMark(bool loggedOut) {
  if (Current().setLoggedOutMark) Current().setLoggedOutMark(loggedOut);
}

void HookSetSaveLoginFlag(bool on) {
  if (Current().setSaveLoginFlag) Current().setSaveLoginFlag(on);
}

server::IUpdateRoadHost* HookUpdateRoadHost() {
  return Current().updateRoadHost ? Current().updateRoadHost() : nullptr;
}

void HookSummaryReportSettings(const std::wstring& user, const std::wstring& password, int frequency) {
  if (Current().summaryReportSettings) Current().summaryReportSettings(user, password, frequency);
}

bool HookIsSocketFilterMode() { return Current().isSocketFilterMode && Current().isSocketFilterMode(); }

void HookStopCoreAccessProtection() {
  if (Current().stopCoreAccessProtection) Current().stopCoreAccessProtection();
}

void HookKillConnections() {
  if (Current().killConnections) Current().killConnections();
}

void HookBlockProcessConnections(std::uint32_t processId) {
  if (Current().blockProcessConnections) Current().blockProcessConnections(processId);
}

}  // namespace client::settings
