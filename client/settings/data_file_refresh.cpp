#include "client/settings/data_file_refresh.h"

#include <mutex>

#include "client/settings/data_file_check.h"
#include "client/settings/utf16.h"
#include "common/fieldtext/scramble.h"
#include "platform/filestore/file_store.h"

namespace client::settings {
namespace {

std::mutex g_sinkLock;
NoticeSink g_sink;

void Notify(const std::wstring& text) {
  NoticeSink sink;
  {
    std::lock_guard<std::mutex> hold(g_sinkLock);
    sink = g_sink;
  }
  if (sink) sink(text);
}

bool IsCurrent(const std::filesystem::path& path, const wchar_t* checkName, const wchar_t* versionName,
               const std::wstring& extra, DWORD wantedVersion, const std::optional<std::wstring>& wantedLocale,
               const wchar_t* localeName) {
  if (wantedLocale && localeName) {
    return IsDictionariesFileCurrent(extra, path, checkName, wantedVersion, versionName, *wantedLocale, localeName);
  }
  return IsDataFileCurrent(extra, path, checkName, wantedVersion, versionName);
}

}  // namespace

void SetDataFileNoticeSink(NoticeSink sink) {
  std::lock_guard<std::mutex> hold(g_sinkLock);
  g_sink = std::move(sink);
}

bool WriteDataFileText(const std::filesystem::path& path, const std::wstring& text, bool scrambled) {
  std::wstring stored;
  if (scrambled) {
    common::fieldtext::ScrambleText(stored, text);
  } else {
    stored = text;
  }
  // The member's own rules: hers alone, like the folder they are kept in.
  return platform::filestore::ReplaceFileAtomically(path, ToUtf16Bytes(stored), 0600);
}

bool RefreshDataFile(const std::filesystem::path& path, bool scrambled, const wchar_t* checkName,
                     const wchar_t* versionName, const std::wstring& extra, DWORD wantedVersion,
                     const FetchText& fetch, const std::optional<std::wstring>& wantedLocale,
                     const wchar_t* localeName) {
  if (path.empty()) return false;
  // The lock lives beside the file, in the member's own folder, and is hers
  // alone: a lock file anyone else made would lock nothing.
  const std::string lockName = std::string(".").append(path.filename().string()).append(".lock");
  const platform::filestore::FileLock lock(path.parent_path() / lockName, 0600);
  if (!lock.IsHeld()) {
    Notify(L"The list " + path.filename().wstring() + L" could not be locked for its update; the rules already here stay in force.");
    return false;
  }
  if (IsCurrent(path, checkName, versionName, extra, wantedVersion, wantedLocale, localeName)) return true;
  std::wstring text;
  if (!fetch(text)) {
    Notify(L"The list " + path.filename().wstring() + L" could not be downloaded; the rules already here stay in force.");
    return false;
  }
  if (!WriteDataFileText(path, text, scrambled)) {
    Notify(L"The list " + path.filename().wstring() + L" could not be stored.");
    return false;
  }
  StoreDataFileCheck(extra, path, checkName);
  StoreDataFileVersion(versionName, wantedVersion);
  if (wantedLocale && localeName) StoreDictionariesLocale(localeName, *wantedLocale);
  return true;
}

}  // namespace client::settings
