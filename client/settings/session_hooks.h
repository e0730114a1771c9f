// What the settings and the session need from parts of the client that are
// built elsewhere: the user-interface queue for notes and dialogs, the
// client clock, the session timers, the categorisation client and the
// binding to the core. Each hook has a neutral default
// (filtering follows the disablement state, notes dropped,
// dialogs answered as if dismissed, the system clock, no timers, nothing
// asked of the core), so the settings work on their own and in tests. Set
// the hooks once at start, before other threads run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/settings/login_failure.h"

namespace client::server {
class IUpdateRoadHost;
}

namespace client::settings {

// What the tray shows of the login: nobody logged in, logging in, logged in,
// filtering off.
enum FilterState { FilterState_LoggedOut = 0, FilterState_LoggingIn = 1, FilterState_LoggedIn = 2, FilterState_Off = 3 };

struct SessionHooks {
  // Unset: the disablement state of this process (CDisablement).
  std::function<bool()> isFilteringDisabled;
  // Posted to the user-interface queue; never shown on the calling thread.
  std::function<void(const std::wstring& title, const std::wstring& text)> showNote;
  std::function<std::uint32_t()> clientClock;
  // Sets the client clock from the web service's time; run at each login
  // at the service, before the session reads the clock.
  std::function<void()> syncClientClock;
  // Starts the repeating idle and time-limit checks; true when they run.
  // StartSessionTimerCallbacks (session_time.h) is the client's own.
  std::function<bool()> startSessionTimers;
  // Wall-clock seconds since 1970 for the login throttle; unset: the system's.
  std::function<std::int64_t()> wallClock;

  // User-interface requests; all but the dialogs are posted, never shown on
  // the calling thread.
  std::function<void(std::uint32_t seconds)> showTimeRemaining;
  std::function<void(FilterState state)> showFilterState;
  // The login-failure dialog and its result; `exportControl` picks the
  // export-control variant. Unset: 1, as if dismissed with OK.
  std::function<int(const CLoginException& failure, bool exportControl)> showLoginFailure;
  // The offer to go on without filtering access: 0 go on, 5 switch filtering
  // off, 6 try again, anything else give up. Unset: 1.
  std::function<int()> showNoFilterAccess;
  // The login sequence (with `automatic`, the stored login first); true when
  // somebody logged in. Unset: false.
  std::function<bool(bool automatic)> showLoginDialog;
  std::function<void(bool done)> setAutoLoginDone;
  // Runs `work` on a thread of its own while the calling thread keeps its
  // loop turning (the windows a login shows live on that loop), and answers
  // true once it ended; false, without running it, when the calling thread
  // has no such loop. Unset: false.
  std::function<bool(const std::function<void()>& work)> runBesideLoop;
  // The parent's credentials dialog; false when cancelled. Unset: cancelled.
  std::function<bool(std::wstring& user, std::wstring& password, bool retry)> askAdminCredentials;
  // The disable dialog: 1 disable until switched on, 3 remove the disable
  // item, -1 cancelled. Unset: -1.
  std::function<int(bool authorisationRequired)> askDisableMode;
  std::function<void(int kind)> showDisableDone;
  std::function<void()> showMediaPlayerNotice;
  // A login whose reply says the installation is at its end of life posts
  // the end-of-life notice with the reply's page. Unset: nothing.
  std::function<void(const std::wstring& url)> showEndOfLifeNotice;

  // The categorisation client: connect (false when no client results), drop
  // an idle connection, shut down at logout. Unset: connected, nothing to do.
  std::function<bool()> connectCategorisation;
  std::function<void()> dropCategorisation;
  std::function<void()> shutdownCategorisation;
  // A logout closes the windows of the ended session: the log viewer (her
  // activity report) and the new-version notice (its upgrade offer); any
  // thread. Unset: nothing.
  std::function<void()> closeSessionWindows;

  // The application's client state, which the core is told: logged in when
  // a session is built, logged out when one ends or at a logout. Unset:
  // nothing.
  std::function<void(bool loggedIn)> setClientState;
  // The application's logged-out mark: set by a logout, cleared when a
  // session is built ("PX:login" answers "PX:no" while it is set).
  std::function<void(bool loggedOut)> setLoggedOutMark;
  // The application's save-login flag (the remember choice of the last
  // session), cleared when the remembered login is forgotten.
  std::function<void(bool on)> setSaveLoginFlag;
  // What the update road of a session needs of the application; null (or
  // unset): no update is offered.
  std::function<server::IUpdateRoadHost*()> updateRoadHost;
  // A login's account and report frequency for the summary-report thread
  // (0 none, 1 daily, 2 weekly). Unset: nothing.
  std::function<void(const std::wstring& user, const std::wstring& password, int frequency)> summaryReportSettings;

  // The client's road to the filters: the socket filter carries them
  // (provider mode), the core's access protection stops, a process's or the
  // user's connections are cut. Unset: not provider mode, nothing asked.
  std::function<bool()> isSocketFilterMode;
  std::function<void()> stopCoreAccessProtection;
  std::function<void()> killConnections;
  std::function<void(std::uint32_t processId)> blockProcessConnections;
};

void SetSessionHooks(SessionHooks hooks);
bool HookFilteringDisabled();
void HookShowNote(const std::wstring& title, const std::wstring& text);
std::uint32_t HookClientClock();
void HookSyncClientClock();
bool HookStartSessionTimers();
std::int64_t HookWallClock();
void HookShowTimeRemaining(std::uint32_t seconds);
void HookShowFilterState(FilterState state);
int HookShowLoginFailure(const CLoginException& failure, bool exportControl);
int HookShowNoFilterAccess();
bool HookShowLoginDialog(bool automatic);
void HookSetAutoLoginDone(bool done);
bool HookRunBesideLoop(const std::function<void()>& work);
bool HookAskAdminCredentials(std::wstring& user, std::wstring& password, bool retry);
int HookAskDisableMode(bool authorisationRequired);
void HookShowDisableDone(int kind);
void HookShowMediaPlayerNotice();
void HookShowEndOfLifeNotice(const std::wstring& url);
bool HookConnectCategorisation();
void HookDropCategorisation();
void HookShutdownCategorisation();
void HookCloseSessionWindows();
void HookSetClientState(bool loggedIn);
void HookSetLoggedOutMark(bool loggedOut);
void HookSetSaveLoginFlag(bool on);
server::IUpdateRoadHost* HookUpdateRoadHost();
void HookSummaryReportSettings(const std::wstring& user, const std::wstring& password, int frequency);
bool HookIsSocketFilterMode();
void HookStopCoreAccessProtection();
void HookKillConnections();
void HookBlockProcessConnections(std::uint32_t processId);

}  // namespace client::settings
