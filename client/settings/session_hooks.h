// What the settings and the session need from parts of the client that are
// built elsewhere: the disablement state, the user-interface queue for
// notes, the client clock and the session timers. Each hook has a neutral
// default (filtering enabled, notes dropped, the system clock, no timers),
// so the settings work on their own and in tests. Set the hooks once at
// start, before other threads run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace client::settings {

struct SessionHooks {
  std::function<bool()> isFilteringDisabled;
  // Posted to the user-interface queue; never shown on the calling thread.
  std::function<void(const std::wstring& title, const std::wstring& text)> showNote;
  std::function<std::uint32_t()> clientClock;
  // Starts the repeating idle and time-limit checks; true when they run.
  std::function<bool()> startSessionTimers;
};

void SetSessionHooks(SessionHooks hooks);
bool HookFilteringDisabled();
void HookShowNote(const std::wstring& title, const std::wstring& text);
std::uint32_t HookClientClock();
bool HookStartSessionTimers();

}  // namespace client::settings
