#include "client/settings/session_hooks.h"

#include <ctime>

namespace client::settings {
namespace {

SessionHooks& Current() {
  static SessionHooks hooks;
  return hooks;
}

}  // namespace

void SetSessionHooks(SessionHooks hooks) { Current() = std::move(hooks); }

bool HookFilteringDisabled() { return Current().isFilteringDisabled && Current().isFilteringDisabled(); }

void HookShowNote(const std::wstring& title, const std::wstring& text) {
  if (Current().showNote) Current().showNote(title, text);
}

std::uint32_t HookClientClock() {
  if (Current().clientClock) return Current().clientClock();
  return static_cast<std::uint32_t>(std::time(nullptr));
}

bool HookStartSessionTimers() { return Current().startSessionTimers && Current().startSessionTimers(); }

}  // namespace client::settings
