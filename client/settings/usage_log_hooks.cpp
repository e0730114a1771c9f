#include "client/settings/usage_log_hooks.h"

#include <utility>

namespace client::settings {
namespace {

UsageLogHooks& Current() {
  static UsageLogHooks hooks;
  return hooks;
}

}  // namespace

void SetUsageLogHooks(UsageLogHooks hooks) { Current() = std::move(hooks); }

void HookLogProgram(const std::wstring& program, const std::wstring& description, bool blocked) {
  if (Current().logProgram) Current().logProgram(program, description, blocked);
}

void HookLogProtocol(const std::wstring& name, bool blocked) {
  if (Current().logProtocol) Current().logProtocol(name, blocked);
}

void HookLogEmailCorrespondent(const std::wstring& address, bool inbound, bool blocked) {
  if (Current().logEmailCorrespondent) Current().logEmailCorrespondent(address, inbound, blocked);
}

void HookUsageLogSwitchesRead(const UsageLogSettings& switches) {
  if (Current().switchesRead) Current().switchesRead(switches);
}

}  // namespace client::settings
