// What the settings hand the usage log, which is built on top of them: the
// decisions the session takes itself (a program's, a protocol's and an
// e-mail correspondent's verdict) and a profile's usage-log switches once
// they are read. The usage log sets the hooks once at start
// (usagelog::ConnectSessionUsageLog), before other threads run; unset
// hooks do nothing, so the settings decide on their own and in tests
// without logging.
#pragma once

#include <functional>
#include <string>

namespace client::settings {

class UsageLogSettings;

struct UsageLogHooks {
  // `program`: the "AB:" question's text (port, comma, program file).
  std::function<void(const std::wstring& program, const std::wstring& description, bool blocked)> logProgram;
  std::function<void(const std::wstring& name, bool blocked)> logProtocol;
  // `address`: the correspondent's address as ExtractEmailAddress gives it.
  std::function<void(const std::wstring& address, bool inbound, bool blocked)> logEmailCorrespondent;
  // Runs at the end of every UsageLogSettings::ParsePrefs that succeeds.
  std::function<void(const UsageLogSettings& switches)> switchesRead;
};

void SetUsageLogHooks(UsageLogHooks hooks);
void HookLogProgram(const std::wstring& program, const std::wstring& description, bool blocked);
void HookLogProtocol(const std::wstring& name, bool blocked);
void HookLogEmailCorrespondent(const std::wstring& address, bool inbound, bool blocked);
void HookUsageLogSwitchesRead(const UsageLogSettings& switches);

}  // namespace client::settings
