#include "client/shell/ksd/app_settings.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "client/server/registry_access.h"
#include "client/settings/data_folder.h"
#include "client/settings/session_time.h"
#include "client/usagelog/usage_log_gate.h"

namespace client::shell {
namespace {

constexpr const wchar_t* kSettingsKey = L"Software\\Brackwater\\Settings";
constexpr const wchar_t* kProductKey = L"Software\\Brackwater";

std::atomic<int> g_imAlways{-1};  // -1 not read yet
std::mutex g_historyLock;
std::unique_ptr<client::requests::ProgramHistoryFile> g_history;

}  // namespace

void SetLogOnServer(bool on) {
  // Writes the value through the core while bound and tells the thread.
  client::usagelog::SetLogOnServer(on);
}

bool IsLogOnServer() { return client::server::ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogOnServer", 0) != 0; }

std::int64_t GetIdleTimeSeconds() { return client::settings::GetIdleTimeSeconds(); }

bool IsIMAlwaysProcessed() {
  int value = g_imAlways.load();
  if (value < 0) {
    value = client::server::ReadRegDword(HKEY_LOCAL_MACHINE, kProductKey, L"Q488728582", 0) != 0 ? 1 : 0;
    g_imAlways.store(value);
  }
  return value == 1;
}

bool TakeEOLNoticeTurn(std::uint32_t nowSeconds) {
  constexpr std::uint32_t kWeekMinutes = 10080;
  const DWORD last = client::server::ReadRegDword(HKEY_CURRENT_USER, kSettingsKey, L"LastEOLNagTime", 0);
  // A stored time in the future counts as long ago: a clock set back must
  // not silence the notice for good.
  const std::uint32_t minutes = nowSeconds >= last ? (nowSeconds - last) / 60 : kWeekMinutes + 1;
  if (minutes <= kWeekMinutes) return false;
  client::server::WriteRegDword(HKEY_CURRENT_USER, kSettingsKey, L"LastEOLNagTime", nowSeconds, nullptr);
  return true;
}

client::requests::ProgramHistoryFile& GetProgramHistoryFile() {
  std::lock_guard lock(g_historyLock);
  if (!g_history) {
    g_history = std::make_unique<client::requests::ProgramHistoryFile>(client::settings::GetDataFolder() / "programs.dat");
  }
  return *g_history;
}

void ReleaseProgramHistoryFile() {
  std::lock_guard lock(g_historyLock);
  g_history.reset();
}

}  // namespace client::shell
