#include "configtool/setup_command.h"

#include "common/text/compare.h"
#include "platform/text/codec.h"

namespace configtool {
namespace {

constexpr std::size_t kCodeStart = 11;
constexpr std::size_t kCodeLength = 8;

}  // namespace

SetupCommand ParseSetupCommand(std::wstring_view commandLine) {
  SetupCommand command;
  if (common::text::StartsWithNoCase(commandLine, L"-createshortcut")) {
    command.action = SetupAction::kCreateShortcut;
  } else if (common::text::StartsWithNoCase(commandLine, L"-closewindows")) {
    command.action = SetupAction::kCloseWindows;
  } else if (common::text::StartsWithNoCase(commandLine, L"-autologin")) {
    command.action = SetupAction::kAutoLogin;
    if (commandLine.size() > kCodeStart) command.accessCode = commandLine.substr(kCodeStart, kCodeLength);
  }
  return command;
}

std::wstring RequestBody(const SetupCommand& command) {
  switch (command.action) {
    case SetupAction::kCloseWindows:
      return L"PX:nownd";
    case SetupAction::kAutoLogin:
      return L"PX:adminwndlogin" + command.accessCode;
    case SetupAction::kAdminWindow:
    case SetupAction::kCreateShortcut:
      break;
  }
  return L"PX:adminwnd";
}

std::string RequestText(const SetupCommand& command) {
  return "0!" + platform::text::WideToUtf8(RequestBody(command)) + "~~!";
}

}  // namespace configtool
