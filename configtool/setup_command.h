// The configuration tool's command line: the text after the program's name
// (this system joins the arguments with one blank). A switch counts when
// the text begins with it, letter case aside, whatever follows.
//   "-createshortcut"  the start-menu link, nothing else
//   "-closewindows"    the client hides its windows
//   "-autologin"       the administration window with the parent logged in
//                      by the access code: the characters from the twelfth
//                      on (the separating character is skipped whatever it
//                      is), at most eight
//   anything else      the administration window
#pragma once

#include <string>
#include <string_view>

namespace configtool {

enum class SetupAction { kCreateShortcut, kCloseWindows, kAutoLogin, kAdminWindow };

struct SetupCommand {
  SetupAction action = SetupAction::kAdminWindow;
  std::wstring accessCode;  // kAutoLogin only
};

SetupCommand ParseSetupCommand(std::wstring_view commandLine);

// The request's body: "PX:adminwnd", "PX:adminwndlogin" and the code, or
// "PX:nownd".
std::wstring RequestBody(const SetupCommand& command);
// The request texts over the request port (request id 0, UTF-8).
std::string RequestText(const SetupCommand& command);

}  // namespace configtool
