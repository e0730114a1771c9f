#include "client/settings/data_file_refresh.h"

#include <sys/stat.h>

#include <mutex>

#include "client/settings/data_file_check.h"
#include "client/settings/utf16.h"
#include "common/fieldtext/scramble.h"
#include "common/log/lw_logger.h"
#include "platform/base/read_file.h"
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

const wchar_t* Description(platform::ReadFileStatus status) {
  return status == platform::ReadFileStatus::kTooLarge ? L"is larger than any list" : L"is not a plain file";
}

// Still something that no reader may take: a file put back in the meantime
// (a download that just finished) is left alone.
bool StillBad(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > kMaxDataFileBytes;
}

void ReplaceBadDataFile(const std::filesystem::path& path, platform::ReadFileStatus status) {
  const std::wstring name = path.filename().wstring();
  // The new file takes the name over; a link is replaced, never written
  // through, and a FIFO is never opened.
  const bool replaced = StillBad(path) && platform::filestore::ReplaceFileAtomically(path, {}, 0600);
  common::log::LWLogger::Instance().Log(common::log::kLevelWarn, L"ReadDataFile: %s %s; %s", name.c_str(),
                                        Description(status),
                                        replaced ? L"emptied, to be downloaded again" : L"not read");
  Notify(L"The list " + name + L" in the data folder " + Description(status) +
         L"; it was not read and is downloaded again.");
}

}  // namespace

bool ReadDataFile(const std::filesystem::path& path, std::string& bytes) {
  bytes.clear();
  if (path.empty()) return false;
  platform::FileRead read = platform::ReadRegularFile(path, kMaxDataFileBytes);
  if (read) {
    bytes = std::move(read.bytes);
    return true;
  }
  if (read.status == platform::ReadFileStatus::kNotRegular || read.status == platform::ReadFileStatus::kTooLarge) {
    ReplaceBadDataFile(path, read.status);
  }
  return false;
}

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
