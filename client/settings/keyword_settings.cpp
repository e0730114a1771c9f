#include "client/settings/keyword_settings.h"

#include <cwctype>

#include "client/server/product_settings.h"
#include "client/server/web_api_comms.h"
#include "client/settings/data_file_check.h"
#include "client/settings/data_file_refresh.h"
#include "client/settings/data_folder.h"
#include "client/settings/prefs_file_reader.h"
#include "common/text/compare.h"

namespace client::settings {
namespace {

using common::text::EqualsNoCase;

std::wstring LowerKeyword(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

bool AnyEqual(const std::vector<std::wstring>& words, const std::wstring& word) {
  for (const std::wstring& w : words) {
    if (EqualsNoCase(w, word)) return true;
  }
  return false;
}

}  // namespace

KeywordSettings::KeywordSettings() { ReadLists(); }

KeywordSettings::KeywordSettings(std::wstring user, const KeywordSwitches& switches)
    : m_switches(switches), m_user(std::move(user)) {
  ReadLists();
}

KeywordSettings KeywordSettings::Load(const common::fieldtext::PrefsText& prefs) {
  const std::wstring user = prefs.GetString(L"|user|");
  const std::wstring password = prefs.GetString(L"|password|");
  const std::wstring admin = prefs.GetString(L"|adminuser|");
  DownloadKeywordsFile(admin, user, password, static_cast<DWORD>(prefs.GetInt(L"|keywordsver|")));
  DownloadDictionariesFile(admin, user, password, static_cast<DWORD>(prefs.GetInt(L"|dictionariesver|")));
  KeywordSwitches switches;
  switches.keywordSex = prefs.GetBool(L"|keywordcontrolsex|");
  switches.keywordProfanity = prefs.GetBool(L"|keywordcontrolprofanity|");
  switches.privacySex = prefs.GetBool(L"|privacycontrolsex|");
  switches.privacyProfanity = prefs.GetBool(L"|privacycontrolprofanity|");
  KeywordSettings settings(user, switches);
  settings.m_password = password;
  return settings;
}

void KeywordSettings::ReadLists() {
  CEncryptedPrefsFileReader keywords;
  if (!keywords.Open(GetKeywordsPath())) return;
  ForEachSectionLine(keywords, L"[privacy-data]", [&](const std::wstring& line) {
    const SplitLine f = SplitAtTwoCommas(line);
    if (LineBelongsTo(f.first, m_user, true)) m_privacy.push_back({LowerKeyword(f.middle), f.first, DecimalValue(f.rest)});
  });
  ForEachSectionLine(keywords, L"[custom-keywords]", [&](const std::wstring& line) {
    const SplitLine f = SplitAtFirstComma(line);
    if (LineBelongsTo(f.first, m_user, true)) m_custom.push_back({LowerKeyword(f.rest), f.first});
  });
  CEncryptedPrefsFileReader dictionaries;
  if (!dictionaries.Open(GetDictionariesPath())) return;
  const auto collect = [&](const wchar_t* header, std::vector<std::wstring>& list) {
    ForEachSectionLine(dictionaries, header, [&](const std::wstring& line) { list.push_back(line); });
  };
  collect(L"[sex-keywords]", m_sex);
  collect(L"[profanity-keywords]", m_profanity);
  collect(L"[youtube-keywords]", m_video);
}

std::wstring KeywordSettings::JoinBadWords() const {
  std::wstring out;
  if (!m_switches.keywordSex && !m_switches.keywordProfanity && m_custom.empty()) return out;
  for (const auto& k : m_custom) out += k.keyword + L'\u00FF';
  if (m_switches.keywordProfanity) {
    for (const auto& w : m_profanity) out += w + L'\u00FF';
  }
  if (m_switches.keywordSex) {
    for (const auto& w : m_sex) out += w + L'\u00FF';
  }
  return out;
}

std::wstring KeywordSettings::JoinPrivacyData() const {
  std::wstring out;
  if (!m_switches.privacySex && !m_switches.privacyProfanity && m_privacy.empty()) return out;
  for (const auto& p : m_privacy) out += p.text + L'\u00FD' + std::to_wstring(p.number) + L'\u00FF';
  if (m_switches.privacyProfanity) {
    for (const auto& w : m_profanity) out += w + L'\u00FF';
  }
  if (m_switches.privacySex) {
    for (const auto& w : m_sex) out += w + L'\u00FF';
  }
  return out;
}

bool KeywordSettings::IsBadWord(const std::wstring& word) const {
  if (!m_switches.keywordSex && !m_switches.keywordProfanity && m_custom.empty()) return false;
  if (word.empty()) return false;
  for (const auto& k : m_custom) {
    if (EqualsNoCase(k.user, m_user) && EqualsNoCase(k.keyword, word)) return true;
  }
  if (m_switches.keywordProfanity && AnyEqual(m_profanity, word)) return true;
  return m_switches.keywordSex && AnyEqual(m_sex, word);
}

bool KeywordSettings::MatchText(const std::wstring& text) const {
  if (text.empty()) return false;
  const std::wstring lower = LowerKeyword(text);
  for (const auto& k : m_custom) {
    if (!EqualsNoCase(k.user, m_user)) continue;
    if (EqualsNoCase(text, k.keyword) || lower.find(k.keyword) != std::wstring::npos) return true;
  }
  for (const auto& v : m_video) {
    if (EqualsNoCase(text, v) || lower.find(LowerKeyword(v)) != std::wstring::npos) return true;
  }
  return false;
}

bool DownloadKeywordsFile(const std::wstring& adminUser, const std::wstring& user, const std::wstring& password,
                          DWORD wantedVersion) {
  return RefreshDataFile(GetKeywordsPath(), true, L"KeywordCheck", L"KeywordVersion", adminUser, wantedVersion,
                         [&](std::wstring& text) {
                           return server::CWebAPIComms().LoadKeywordsFile(user, password, text) ==
                                  server::WAPI_Success;
                         });
}

bool DownloadDictionariesFile(const std::wstring& adminUser, const std::wstring& user, const std::wstring& password,
                              DWORD wantedVersion) {
  const std::wstring locale = server::GetLocale(GetSettingsRegistryHandler());
  return RefreshDataFile(GetDictionariesPath(), true, L"DictionariesCheck", L"DictionariesVersion", adminUser,
                         wantedVersion,
                         [&](std::wstring& text) {
                           return server::CWebAPIComms().LoadDictionariesFile(user, password, text) ==
                                  server::WAPI_Success;
                         },
                         locale, L"DictionariesLocale");
}

}  // namespace client::settings
