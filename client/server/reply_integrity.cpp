#include "client/server/reply_integrity.h"

#include "client/server/registry_access.h"
#include "client/server/service_overrides.h"
#include "common/fieldtext/prefs_value.h"
#include "common/md5/md5_checksum.h"
#include "platform/text/codec.h"

namespace client::server {

bool IsValidServiceWord(std::string_view word) {
  if (word.size() != kServiceWordLength) return false;
  for (char c : word) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

std::wstring IntegrityCode(std::int32_t sid, std::string_view word) {
  const std::string text = std::to_string(sid) + std::string(word);
  return CMD5Checksum::GetBufferMD5(text.data(), text.size());
}

namespace {

std::string RawServiceWord() {
  if (auto word = GetServiceOverrides().serviceWord) return *word;
  return platform::text::WideToUtf8(ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, kServiceWordValue, L""));
}

}  // namespace

std::string InstalledServiceWord() {
  const std::string word = RawServiceWord();
  return IsValidServiceWord(word) ? word : std::string();
}

ServiceWordState InstalledServiceWordState() {
  const std::string word = RawServiceWord();
  if (word.empty()) return ServiceWordState::kMissing;
  return IsValidServiceWord(word) ? ServiceWordState::kValid : ServiceWordState::kMalformed;
}

bool VerifyResponseIntegrity(std::wstring_view reply, std::int32_t sid, std::string_view word) {
  if (!IsValidServiceWord(word)) return false;
  const std::wstring value = common::fieldtext::ExtractPrefsValue(L"|sid|", reply);
  return !value.empty() && value == IntegrityCode(sid, word);
}

bool VerifyResponseIntegrity(std::wstring_view reply, std::int32_t sid) {
  return VerifyResponseIntegrity(reply, sid, InstalledServiceWord());
}

}  // namespace client::server
