// The two login-failure windows (templates 170 and 300): the reason a login
// failed and the member's choice of how to go on, which the login passes on
// as its result. The export-control variant has only the way to stop.
#pragma once

#include <string>

#include "client/settings/login_failure.h"

namespace client::shell {

inline constexpr int LoginFailure_Stop = 1;
inline constexpr int LoginFailure_ReturnToLogin = 2;

// What the window says: the web service's own message, else the bundle's
// text for the failure's kind (its places filled with the short product
// name where it has them). Never the credentials.
std::wstring LoginFailureText(const client::settings::CLoginException& failure, const std::wstring& shortProductName);

// Shows the window on the user-interface thread and waits for the choice;
// any thread. Closing it any other way (Escape, the close box) returns to
// the login. Without windows the login stops (LoginFailure_Stop).
int ShowLoginFailureWindow(const std::wstring& text, bool exportControl, const std::wstring& productName);

}  // namespace client::shell
