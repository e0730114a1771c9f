#include "client/settings/override_files.h"

#include "client/server/web_api_comms.h"
#include "client/settings/data_file_check.h"
#include "client/settings/data_file_refresh.h"
#include "client/settings/data_folder.h"
#include "client/settings/prefs_file_reader.h"

namespace client::settings {

bool DownloadUserPrefsFile(const std::wstring& user, const std::wstring& password, DWORD wantedVersion) {
  return RefreshDataFile(GetUserPrefsPath(), false, L"OverrideCheck", L"OverrideVersion", L"", wantedVersion,
                         [&](std::wstring& text) {
                           return server::CWebAPIComms().LoadPrefsFile(user, password, text) == server::WAPI_Success;
                         });
}

bool DownloadGlobalPrefsFile(DWORD wantedVersion) {
  return RefreshDataFile(GetGlobalPrefsPath(), true, L"GlobalOverrideCheck", L"GlobalOverrideVersion", L"",
                         wantedVersion, [](std::wstring& text) {
                           return server::CWebAPIComms().LoadGlobalPrefsFile(text) == server::WAPI_Success;
                         });
}

bool IsUserPrefsFileCurrent() { return DataFileCheckMatches(L"", GetUserPrefsPath(), L"OverrideCheck"); }

void ReadGlobalAllowList(SitePatternSink& list) { ReadEncryptedPrefsSection(L"[GLOBSOALLOWS]", list); }
void ReadUserAllowList(const std::wstring& user, SitePatternSink& list) {
  ReadUserPrefsSection(user, L"[SOALLOWS]", list);
}
void ReadUserDenyList(const std::wstring& user, SitePatternSink& list) {
  ReadUserPrefsSection(user, L"[SODENIES]", list);
}

void ReadEncryptedPrefsSection(const std::wstring& header, SitePatternSink& list) {
  list.Clear();
  CEncryptedPrefsFileReader reader;
  if (!reader.Open(GetGlobalPrefsPath())) return;
  ForEachSectionLine(reader, header, [&](const std::wstring& line) { list.Add(line, true); });
}

void ReadUserPrefsSection(const std::wstring& user, const std::wstring& header, SitePatternSink& list) {
  list.Clear();
  CPrefsFileReader reader;
  if (!reader.Open(GetUserPrefsPath())) return;
  ForEachSectionLine(reader, header, [&](const std::wstring& line) {
    const SplitLine fields = SplitAtFirstComma(line);
    if (!LineBelongsTo(fields.first, user, true)) return;
    list.Add(fields.rest, fields.first == L"*");
  });
}

bool SendBlockSiteOverride(const std::wstring& user, const std::wstring& password, const std::wstring& url,
                           bool global) {
  return server::CWebAPIComms().AddBlockOverride(user, password, url, global) == server::WAPI_Success;
}

bool SendAllowSiteOverride(const std::wstring& forUser, const std::wstring& unused, const std::wstring& url,
                           const std::wstring& adminUser, const std::wstring& adminPassword, bool global) {
  return server::CWebAPIComms().AddAllowOverride(forUser, unused, url, adminUser, adminPassword, global) ==
         server::WAPI_Success;
}

bool SendBlockKeyword(const std::wstring& user, const std::wstring& password, const std::wstring& word, bool global) {
  return server::CWebAPIComms().AddBlockKeyword(user, password, word, global) == server::WAPI_Success;
}

}  // namespace client::settings
