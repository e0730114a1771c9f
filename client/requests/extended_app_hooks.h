// What the extended commands need from the client application itself (its
// state, its windows, its login window and the mode it runs in), which the
// application sets once at start, before requests are answered. Every hook
// has a neutral default, so the commands work before the application sets
// them and in tests: no window opens, nobody is marked logged out, the
// client state says logged in exactly when a session exists, lists travel
// inline (core mode).
#pragma once

#include <functional>
#include <string>

namespace client::requests {

struct ExtendedAppHooks {
  std::function<bool()> isMarkedLoggedOut;
  std::function<int()> clientState;
  std::function<void()> requestLoginDialog;
  std::function<void(const std::wstring& user, const std::wstring& password, bool option)> setPendingLogin;
  std::function<void()> sendMetroLogin;
  std::function<void()> logoutAndForget;
  std::function<void()> checkForUpdates;
  std::function<bool()> isSaveLoginOn;
  std::function<bool()> isSocketFilterMode;
  // The string resource with its "%s" filled.
  std::function<std::wstring(int id, const std::wstring& argument)> formatString;
  // Window requests, posted to the user-interface thread.
  std::function<void()> hideAllWindows;
  std::function<void(bool autoLogin)> showAdmin;
  std::function<void()> showLogViewer;
  std::function<void()> pickProgramToBlock;
  std::function<void()> blockKeyword;
  std::function<void()> showTimeRemainingNote;
  std::function<void()> showTimeExtend;
};

void SetExtendedAppHooks(ExtendedAppHooks hooks);

}  // namespace client::requests
