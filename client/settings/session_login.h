// Logging a user in and out: the web-service login that builds the current
// session, the failure dialogs and their results, the login started on
// demand by a request (throttled, on its own thread, one dialog at a time),
// the reload of the logged-in user's session and the logout.
#pragma once

#include <optional>
#include <string>

#include "client/settings/login_failure.h"

namespace client::settings {

// 0 when a session was built or one existed already. A refusal shows the
// login-failure dialog (or, when the service gave no answer, the offer to go
// on without filtering access) and returns that dialog's result; a result of
// 0 without a session becomes kLoginNotDone, so a failure never reads as a
// success. Dialogs are shown after the session lock is left.
int Session_Login(const std::wstring& user, const std::wstring& password, bool saveLogin);
inline constexpr int kLoginNotDone = 2;
// Why the last login through the web service failed; nothing after a success.
std::optional<CLoginException> Session_GetLastLoginFailure();
// The offer to go on without filtering access after a login without a
// service answer or categorisation client; its result.
int Session_HandleLoginFailureDisable();
void Session_Logout();
// Forgets the remembered login, then logs out.
void Session_LogoutAndForget();
// Reloads the logged-in user's session with its own credentials; no request
// handler sees the gap, and none waits on the web service: the login is
// asked with no lock held, and the new session replaces the old one under
// the lock. A session that ended meanwhile is not brought back. True without a session or while filtering is off;
// false when the reload left no session.
bool Session_AutoLogin();
bool Session_AutoLoginNow();
// False while filtering is off; otherwise Session_StartSessionThrottled.
bool Session_EnsureLoggedIn();
// True when a session exists or a login started now ends with one; false
// within 5 seconds of the last login action. The calling thread keeps its
// messages flowing while the login thread runs.
bool Session_StartSessionThrottled();
// The login thread's work: one login dialog at a time; 1 when a session
// exists afterwards.
int SessionStartThreadFunc();
void Session_StampLoginAction();
void Session_ClearLastLoginAction();

}  // namespace client::settings
