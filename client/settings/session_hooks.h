// What the settings and the session need from parts of the client that are
// built elsewhere: the disablement state, the user-interface queue for
// notes, the usage-log writer, the client clock and the session timers. Each
// hook has a neutral default (filtering enabled, notes and records dropped,
// the system clock, no timers), so the settings work on their own and in
// tests. Set the hooks once at start, before other threads run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace client::settings {

// A decision's usage record as the usage log receives it.
struct UsageRecord {
  enum Kind { App = 0, Email = 1, IM = 2, Keyword = 3, Media = 4, Post = 5, Protocol = 6, URL = 7 };
  Kind kind = App;
  std::wstring user;
  std::uint32_t clock = 0;
  bool blocked = false;
  bool inbound = false;
  std::wstring item;    // program text, protocol name or e-mail address
  std::wstring detail;  // the program's description
};

struct SessionHooks {
  std::function<bool()> isFilteringDisabled;
  // Posted to the user-interface queue; never shown on the calling thread.
  std::function<void(const std::wstring& title, const std::wstring& text)> showNote;
  std::function<void(const UsageRecord& record)> submitUsageLog;
  std::function<std::uint32_t()> clientClock;
  // Starts the repeating idle and time-limit checks; true when they run.
  std::function<bool()> startSessionTimers;
};

void SetSessionHooks(SessionHooks hooks);
bool HookFilteringDisabled();
void HookShowNote(const std::wstring& title, const std::wstring& text);
void HookSubmitUsageLog(const UsageRecord& record);
std::uint32_t HookClientClock();
bool HookStartSessionTimers();

}  // namespace client::settings
