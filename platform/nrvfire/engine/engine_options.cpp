#include "platform/nrvfire/engine/engine_options.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/folders/known_folders.h"
#include "platform/testhooks/test_hooks.h"
#include "platform/text/codec.h"

namespace platform::nrvfire {
namespace {

using Hooks = std::map<std::string, std::string, std::less<>>;

const std::string* Find(const Hooks& hooks, const char* name) {
  const auto found = hooks.find(std::string_view(name));
  return found == hooks.end() ? nullptr : &found->second;
}

// A decimal number of at most `max`; nullopt for anything else.
std::optional<std::uint64_t> ReadNumber(const std::string& text, std::uint64_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

void ReadInterception(const Hooks& hooks, EngineOptions* options) {
  InterceptionOptions& interception = options->interception;
  // Under a root folder the machine's real rules are never touched unless
  // someone asks for it.
  interception.enabled = platform::folders::Root().empty();
  interception.loginDefs = platform::folders::UnderRoot("/etc/login.defs");

  if (const std::string* text = Find(hooks, kInterceptionValue)) {
    if (const auto value = ReadNumber(*text, 1)) {
      interception.enabled = *value == 1;
    } else {
      options->problems.push_back(std::string(kInterceptionValue) + " is not 0 or 1; left " +
                                  (interception.enabled ? "on" : "off"));
    }
  }
  if (const std::string* text = Find(hooks, kFilteredUidsValue)) {
    std::vector<std::uint32_t> uids;
    if (ParseUidList(platform::text::Utf8ToWide(*text), &uids)) {
      interception.filteredUids = std::move(uids);
    } else {
      options->problems.push_back(std::string(kFilteredUidsValue) +
                                  " is not a text of uids separated by commas or blanks; every ordinary user is "
                                  "filtered");
    }
  }
  if (const std::string* text = Find(hooks, kRelayPortValue)) {
    if (const auto port = ReadNumber(*text, 65535)) {
      interception.relayPort = static_cast<std::uint16_t>(*port);
    } else {
      options->problems.push_back(std::string(kRelayPortValue) + " is not a port number; any free port is taken");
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

EngineOptions EngineOptionsFromHooks(const Hooks& hooks) {
  EngineOptions options;
  if (const std::string* journal = Find(hooks, kJournalValue); journal != nullptr && !journal->empty()) {
    const std::filesystem::path file(*journal);
    if (file.is_absolute()) {
      options.journal = true;
      options.journalFile = file;
    }
  }
  if (const std::string* wait = Find(hooks, kDecisionWaitValue)) {
    const auto waitMs = ReadNumber(*wait, static_cast<std::uint64_t>(kMaxDecisionWait.count()));
    if (waitMs && *waitMs >= 1) options.decisionWait = std::chrono::milliseconds(*waitMs);
  }
  ReadInterception(hooks, &options);
  return options;
}

EngineOptions ReadEngineOptionsFromTestHooks() { return EngineOptionsFromHooks(platform::testhooks::ReadTestHooks()); }

}  // namespace platform::nrvfire
