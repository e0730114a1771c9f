#include "platform/nrvfire/engine/engine_options.h"

#include <string>
#include <vector>

#include "platform/registry/winreg.h"
#include "platform/text/codec.h"

namespace platform::nrvfire {
namespace {

bool ReadText(HKEY key, const wchar_t* name, std::wstring* text) {
  DWORD type = 0;
  DWORD bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ) return false;
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return false;
  }
  *text = std::wstring(buffer.data());  // up to the first terminator
  return true;
}

bool ReadDword(HKEY key, const wchar_t* name, DWORD* value) {
  DWORD type = 0;
  DWORD bytes = sizeof(DWORD);
  DWORD read = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&read), &bytes) != ERROR_SUCCESS ||
      type != REG_DWORD || bytes != sizeof(DWORD)) {
    return false;
  }
  *value = read;
  return true;
}

}  // namespace

EngineOptions ReadEngineOptionsFromRegistry() {
  EngineOptions options;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestingKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return options;
  std::wstring journal;
  if (ReadText(key, kJournalValue, &journal) && !journal.empty()) {
    const std::filesystem::path file(platform::text::WideToUtf8(journal));
    if (file.is_absolute()) {
      options.journal = true;
      options.journalFile = file;
    }
  }
  DWORD waitMs = 0;
  if (ReadDword(key, kDecisionWaitValue, &waitMs) && waitMs >= 1 &&
      waitMs <= static_cast<DWORD>(kMaxDecisionWait.count())) {
    options.decisionWait = std::chrono::milliseconds(waitMs);
  }
  RegCloseKey(key);
  return options;
}

}  // namespace platform::nrvfire
