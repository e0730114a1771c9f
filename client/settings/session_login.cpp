#include "client/settings/session_login.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "client/server/registry_access.h"
#include "client/server/web_api_comms.h"
#include "client/settings/app_version.h"
#include "client/settings/credential_store.h"
#include "client/settings/disablement.h"
#include "client/settings/session_hooks.h"
#include "client/settings/session_time.h"
#include "client/settings/user_session.h"
#include "common/fieldtext/prefs_text.h"
#include "common/log/debug_log_file.h"
#include "platform/pipe/held_answers.h"
#include "platform/sync/event.h"
#include "platform/sync/named_mutex.h"
#include "platform/thread/message_queue.h"

namespace client::settings {
namespace {

constexpr std::int64_t kLoginThrottleSeconds = 5;
constexpr const wchar_t* kSessionMutexBaseName = L"VESPRO_SessionMutex";
// The reload waits this long for another process of the user to let go of
// the session mutex (with no session lock held).
constexpr DWORD kSessionMutexWaitMs = 10000;

std::mutex g_lastFailureMutex;
std::optional<CLoginException> g_lastFailure;
std::atomic<bool> g_loginThreadBusy{false};
std::atomic<std::int64_t> g_lastLoginAction{0};

void RecordFailure(const std::optional<CLoginException>& failure) {
  std::lock_guard lock(g_lastFailureMutex);
  g_lastFailure = failure;
}

// What one login attempt left to report once every lock is left.
struct LoginAttempt {
  bool sessionExists = false;
  std::optional<CLoginException> failure;
};

// The web service's answer to a login: its reply, or why it refused.
struct ServiceAnswer {
  std::wstring reply;
  std::optional<CLoginException> failure;
};

// Asks the web service with no lock held, so that no reader of the settings
// waits on it.
ServiceAnswer AskService(const std::wstring& user, const std::wstring& password) {
  HookShowFilterState(FilterState_LoggingIn);
  SetLoginStatusText(L"000");
  ServiceAnswer answer;
  const auto status =
      server::CWebAPIComms().Login(user, password, answer.reply, GetInstalledAppVersionText(), IsAppTestingMode());
  answer.failure = LoginFailureFor(status, answer.reply);
  return answer;
}

// Makes the session of the reply the current one unless one exists. The
// caller holds the session lock.
std::optional<CLoginException> InstallFromReply(const std::wstring& user, const std::wstring& password,
                                                bool saveLogin, const std::wstring& reply) {
  if (Session_Exists()) return std::nullopt;
  try {
    Session_Install(std::make_shared<CUserSession>(user, password, saveLogin, &reply));
  } catch (const common::fieldtext::PrefsValueError&) {
    // Settings the profile cannot take (its usage-log switches are
    // malformed) fail the login like a reply that cannot be trusted.
    return CLoginException(5);
  }
  return std::nullopt;
}

// What follows the session's install, with the session lock left: the
// categorisation server, and time this member used in an earlier client
// that ended without reporting it (one that was killed), which is owed
// first.
void FinishLogin(const std::wstring& user, LoginAttempt& attempt) {
  if (!attempt.failure && !HookConnectCategorisation()) attempt.failure = CLoginException(4);
  if (!attempt.failure) ReportStoredTimeUsage(user);
  RecordFailure(attempt.failure);
  attempt.sessionExists = Session_Exists();
}

LoginAttempt TryLogin(const std::wstring& user, const std::wstring& password, bool saveLogin) {
  LoginAttempt attempt;
  if (Session_Exists()) {
    attempt.sessionExists = true;
    return attempt;
  }
  if (HookFilteringDisabled()) {
    // The session then holds only the typed credentials and the defaults.
    CDisablement().NotifyIfDisabled();
    EnterSessionLock();
    Session_Install(std::make_shared<CUserSession>(user, password, saveLogin, nullptr));
    LeaveSessionLock();
    attempt.sessionExists = Session_Exists();
    return attempt;
  }
  const ServiceAnswer answer = AskService(user, password);
  attempt.failure = answer.failure;
  if (!attempt.failure) {
    EnterSessionLock();
    attempt.failure = InstallFromReply(user, password, saveLogin, answer.reply);
    LeaveSessionLock();
  }
  FinishLogin(user, attempt);
  return attempt;
}

// Shows what the attempt left: the dialogs wait for a person, so no lock is
// held here.
int ReportLogin(const LoginAttempt& attempt) {
  if (!attempt.failure) {
    HookShowFilterState(attempt.sessionExists ? FilterState_LoggedIn : FilterState_LoggedOut);
    return attempt.sessionExists ? 0 : kLoginNotDone;
  }
  int r = 0;
  const CLoginException& failure = *attempt.failure;
  if (failure.GetKind() == 4) {
    r = Session_HandleLoginFailureDisable();
  } else {
    r = HookShowLoginFailure(failure, failure.GetKind() == 10);
    HookShowFilterState(FilterState_LoggedOut);
  }
  if (r == 0 && !Session_Exists()) r = kLoginNotDone;
  return r;
}

}  // namespace

int Session_Login(const std::wstring& user, const std::wstring& password, bool saveLogin) {
  return ReportLogin(TryLogin(user, password, saveLogin));
}

std::optional<CLoginException> Session_GetLastLoginFailure() {
  std::lock_guard lock(g_lastFailureMutex);
  return g_lastFailure;
}

int Session_HandleLoginFailureDisable() {
  const int r = HookShowNoFilterAccess();
  FilterState state = FilterState_LoggedOut;
  if (r == 0) {
    state = FilterState_LoggedIn;
  } else if (r == 5) {
    state = CDisablement().DisableForMode(true) ? FilterState_Off : FilterState_LoggedOut;
  } else if (r == 6) {
    state = FilterState_LoggingIn;
  }
  HookShowFilterState(state);
  return r;
}

void Session_Logout() {
  common::log::DebugLogFile::Instance().Status(L"On clicking logout from systemtray");
  // Her activity report and the ended session's upgrade offer go with her.
  HookCloseSessionWindows();
  HookShutdownCategorisation();
  Session_Destroy();
  // Told also when no session ended, so that what the core and the
  // extended commands hear is the truth after any logout.
  HookSetLoggedOutMark(true);
  HookSetClientState(false);
  Session_StampLoginAction();
  HookShowFilterState(FilterState_LoggedOut);
  // The ended session's time (when no caller still holds it).
  ReportPendingTimeUsage();
}

void Session_LogoutAndForget() {
  ClearSavedUserProfile();
  HookSetSaveLoginFlag(false);
  Session_Logout();
}

bool Session_AutoLogin() { return Session_AutoLoginNow(); }

bool Session_AutoLoginNow() {
  if (!Session_Exists() || HookFilteringDisabled()) return true;
  std::weak_ptr<CUserSession> reloading;
  std::wstring user, password;
  bool saveLogin = false;
  {
    SessionLock lock;
    const std::shared_ptr<CUserSession> session = lock.Acquire();
    if (!session) return false;
    reloading = session;
    user = session->GetUserName();
    password = session->GetPassword();
    saveLogin = session->GetSaveLogin();
  }
  // From here to the end the tray keeps showing the member filtered: the
  // reload's "logging in" is not hers to see. Told before the service is
  // asked (which posts "logging in"), and undone on every road out.
  HookSetAutoLoginDone(false);
  struct ReloadDone {
    ~ReloadDone() { HookSetAutoLoginDone(true); }
  } reloadDone;
  // The member's other processes reload one at a time. Neither that wait
  // nor the web service's login holds the session lock: the session being
  // replaced answers every other question meanwhile.
  platform::NamedMutex mutex(std::wstring(kSessionMutexBaseName) + platform::CurrentUserName());
  const DWORD wait = mutex.Wait(kSessionMutexWaitMs);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return false;
  const ServiceAnswer answer = AskService(user, password);
  LoginAttempt attempt;
  attempt.failure = answer.failure;
  bool replaced = false;
  {
    // The swap, under one hold of the lock: no request handler sees the
    // gap. A session that ended or was replaced meanwhile (a logout) is
    // left as it is: the reload was for the one that is gone.
    SessionLock lock;
    std::shared_ptr<CUserSession> session = lock.Acquire();
    if (session != nullptr && !reloading.owner_before(session) && !session.owner_before(reloading)) {
      SetSessionNoticeAndKillSwitches(false);
      Session_Destroy();
      session.reset();  // the old session ends (and accounts its time) here
      if (!attempt.failure) attempt.failure = InstallFromReply(user, password, saveLogin, answer.reply);
      SetSessionNoticeAndKillSwitches(true);
      replaced = true;
    }
  }
  mutex.Release();
  if (!replaced) {
    // The state shown while the service was asked gives way to the truth.
    ReportLogin(LoginAttempt{Session_Exists(), std::nullopt});
    return false;
  }
  FinishLogin(user, attempt);
  // The replaced session's time, reported with the lock left.
  ReportPendingTimeUsage();
  // As any login: the tray shows her filtered again (and the filters take
  // her new rules), or the failure is shown.
  ReportLogin(attempt);
  return attempt.sessionExists && !attempt.failure;
}

bool Session_EnsureLoggedIn() {
  if (CDisablement::IsDisabled() || HookFilteringDisabled()) return false;
  return Session_StartSessionThrottled();
}

bool Session_StartSessionThrottled() {
  if (Session_Exists()) return true;
  if (HookWallClock() < g_lastLoginAction.load() + kLoginThrottleSeconds) return false;
  // A login waits for the member and the web service.
  platform::pipe::SendHeldAnswers();
  // On the user-interface thread the login's windows need its loop turning.
  int besideResult = 0;
  if (HookRunBesideLoop([&besideResult] { besideResult = SessionStartThreadFunc(); })) return besideResult != 0;
  platform::Event done(platform::Event::Kind::Manual);
  std::atomic<int> exitCode{0};
  std::thread login([&] {
    exitCode = SessionStartThreadFunc();
    done.Set();
  });
  platform::Event* events[] = {&done};
  for (;;) {
    const DWORD wait = platform::WaitForAnyOrInput(events, INFINITE);
    if (wait != WAIT_OBJECT_0 + 1) break;
    platform::MSG msg;
    while (platform::PeekMessage(&msg, PM_REMOVE)) {
      platform::TranslateMessage(&msg);
      platform::DispatchMessage(&msg);
    }
  }
  login.join();
  return exitCode != 0;
}

int SessionStartThreadFunc() {
  common::log::DebugLogFile::Instance().Status(L"SessionStartThreadFunc");
  // One login dialog at a time: later threads wait for the running one and
  // then find its session.
  bool expected = false;
  while (!g_loginThreadBusy.compare_exchange_strong(expected, true)) {
    g_loginThreadBusy.wait(true);
    expected = false;
  }
  int result = 1;
  if (!Session_Exists()) {
    result = HookShowLoginDialog(true) ? 1 : 0;
    // An automatic attempt counts as a login action, so a dialog that was
    // cancelled (or a client without one) is not asked again by the next
    // request at once.
    Session_StampLoginAction();
  }
  g_loginThreadBusy = false;
  g_loginThreadBusy.notify_all();
  return result;
}

void Session_StampLoginAction() { g_lastLoginAction = HookWallClock(); }

void Session_ClearLastLoginAction() { g_lastLoginAction = 0; }

}  // namespace client::settings
