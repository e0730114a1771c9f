#include "platform/nrvfire/engine/engine_options.h"

#include <string>
#include <vector>

#include "platform/folders/known_folders.h"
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

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

bool Exists(HKEY key, const wchar_t* name) {
  return RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::string Name(const wchar_t* value) { return platform::text::WideToUtf8(value); }

void ReadInterception(HKEY key, EngineOptions* options) {
  InterceptionOptions& interception = options->interception;
  // Under a root folder the machine's real rules are never touched unless
  // someone asks for it.
  interception.enabled = platform::folders::Root().empty();
  interception.loginDefs = platform::folders::UnderRoot("/etc/login.defs");
  if (key == nullptr) return;

  DWORD value = 0;
  if (Exists(key, kInterceptionValue)) {
    if (ReadDword(key, kInterceptionValue, &value) && value <= 1) {
      interception.enabled = value == 1;
    } else {
      options->problems.push_back(Name(kInterceptionValue) + " is not a DWORD of 0 or 1; left " +
                                  (interception.enabled ? "on" : "off"));
    }
  }
  if (Exists(key, kFilteredUidsValue)) {
    std::wstring text;
    std::vector<std::uint32_t> uids;
    if (ReadText(key, kFilteredUidsValue, &text) && ParseUidList(text, &uids)) {
      interception.filteredUids = std::move(uids);
    } else {
      options->problems.push_back(Name(kFilteredUidsValue) +
                                  " is not a text of uids separated by commas or blanks; every ordinary user is "
                                  "filtered");
    }
  }
  if (Exists(key, kRelayPortValue)) {
    if (ReadDword(key, kRelayPortValue, &value) && value <= 65535) {
      interception.relayPort = static_cast<std::uint16_t>(value);
    } else {
      options->problems.push_back(Name(kRelayPortValue) + " is not a DWORD port number; any free port is taken");
    }
  }
}

}  // namespace

bool ParseUidList(std::wstring_view text, std::vector<std::uint32_t>* uids) {
  std::vector<std::uint32_t> parsed;
  std::size_t i = 0;
  bool expectItem = false;  // a comma was seen since the last item
  while (i < text.size()) {
    const wchar_t c = text[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (c == L',') {
      if (expectItem || parsed.empty()) return false;
      expectItem = true;
      ++i;
      continue;
    }
    if (c < L'0' || c > L'9') return false;
    std::uint64_t uid = 0;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
      uid = uid * 10 + static_cast<std::uint64_t>(text[i] - L'0');
      // 4294967295 is (uid_t)-1, which names no user.
      if (uid > 4294967294ull) return false;
      ++i;
    }
    if (i < text.size() && !IsBlank(text[i]) && text[i] != L',') return false;
    parsed.push_back(static_cast<std::uint32_t>(uid));
    expectItem = false;
  }
  if (expectItem) return false;
  *uids = std::move(parsed);
  return true;
}

EngineOptions ReadEngineOptionsFromRegistry() {
  EngineOptions options;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestingKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    ReadInterception(nullptr, &options);
    return options;
  }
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
  ReadInterception(key, &options);
  RegCloseKey(key);
  return options;
}

}  // namespace platform::nrvfire
