#include "client/settings/email_control.h"

#include <cwctype>

#include "client/server/web_api_comms.h"
#include "client/settings/data_file_refresh.h"
#include "client/settings/data_folder.h"
#include "client/settings/prefs_file_reader.h"
#include "common/text/compare.h"

namespace client::settings {
namespace {

using common::text::EqualsNoCase;

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

bool IsDelimiter(wchar_t c) {
  if (c < 0x21 || c > 0x7E) return true;
  switch (c) {
    case L'(': case L')': case L'<': case L'>': case L'[': case L']':
    case L':': case L';': case L'\\': case L'"': case L'@':
      return true;
    default:
      return false;
  }
}

}  // namespace

EmailControlSettings::EmailControlSettings() { ReadUserLists(); }

EmailControlSettings::EmailControlSettings(std::wstring user, bool control)
    : m_user(std::move(user)), m_control(control) {
  ReadUserLists();
}

EmailControlSettings EmailControlSettings::Load(const common::fieldtext::PrefsText& prefs) {
  DownloadEmailClientsFile(static_cast<DWORD>(prefs.GetInt(L"|emailclientsver|")));
  return EmailControlSettings(prefs.GetString(L"|user|"), prefs.GetBool(L"|emailcontrol|"));
}

void EmailControlSettings::ReadUserLists() {
  CPrefsFileReader reader;
  if (!reader.Open(GetUserPrefsPath())) return;
  ForEachSectionLine(reader, L"[emailaccounts]", [&](const std::wstring& line) {
    const SplitLine f = SplitAtFirstComma(line);
    if (LineBelongsTo(f.first, m_user, true)) m_accounts.push_back({f.first, f.rest});
  });
  ForEachSectionLine(reader, L"[emailallows]", [&](const std::wstring& line) {
    const SplitLine f = SplitAtTwoCommas(line);
    if (LineBelongsTo(f.first, m_user, true)) m_allows.push_back({f.first, f.middle, f.rest});
  });
}

int EmailControlSettings::GetState() const {
  if (!m_control) return 1;
  return EqualsNoCase(m_user, L"*") ? 2 : 0;
}

int EmailControlSettings::IsOwnAccount(const std::wstring& address) const {
  if (!m_control) return 1;
  if (EqualsNoCase(m_user, L"*")) return 2;
  if (address.empty()) return 0;
  for (const EmailAccountEntry& e : m_accounts) {
    if (!EqualsNoCase(e.user, m_user)) continue;
    if (EqualsNoCase(address, e.account)) return 1;
    const std::size_t at = e.account.find(L'@');
    if (at != std::wstring::npos && at > 0 && EqualsNoCase(address, e.account.substr(0, at))) return 1;
  }
  return 0;
}

int EmailControlSettings::IsAllowedCorrespondent(const std::wstring& address) const {
  if (!m_control) return 1;
  if (EqualsNoCase(m_user, L"*")) return 2;
  const std::wstring text = Lower(address);
  for (const EmailAllowEntry& e : m_allows) {
    if (!EqualsNoCase(e.user, m_user) || e.address.empty()) continue;
    const std::wstring entry = Lower(e.address);
    for (std::size_t i = text.find(entry); i != std::wstring::npos; i = text.find(entry, i + 1)) {
      const std::size_t end = i + entry.size();
      const bool startsClean = i == 0 || IsDelimiter(text[i - 1]);
      const bool endsClean = end == text.size() || IsDelimiter(text[end]);
      if (startsClean && endsClean) return 1;
    }
  }
  return 0;
}

std::wstring EmailControlSettings::GetClientList() const {
  std::wstring list;
  CPrefsFileReader reader;
  if (!reader.Open(GetEmailControlPath())) return list;
  ForEachSectionLine(reader, L"[email-clients]", [&](const std::wstring& line) {
    list += line;
    list += L'\u00FF';
  });
  return list;
}

bool DownloadEmailClientsFile(DWORD wantedVersion) {
  return RefreshDataFile(GetEmailControlPath(), false, L"EmailCheck", L"EmailVersion", L"", wantedVersion,
                         [](std::wstring& text) {
                           return server::CWebAPIComms().LoadEmailClientsFile(text) == server::WAPI_Success;
                         });
}

}  // namespace client::settings
