#include "client/server/update_threads.h"

#include <system_error>

#include "client/server/file_download.h"
#include "client/server/registry_access.h"
#include "client/server/update_manager.h"
#include "common/md5/md5_checksum.h"
#include "common/refreshd/refreshd_names.h"
#include "platform/text/ascii_case.h"
#include "platform/text/codec.h"

namespace client::server {

namespace {

namespace fs = std::filesystem;
using common::refreshd::kUpdateFileMd5Value;
using common::refreshd::kUpdateFileValue;

fs::path ToFsPath(const std::wstring& text) { return fs::path(platform::text::WideToUtf8(text)); }

// The file's MD5 when it is a regular file; empty otherwise.
std::wstring FileMd5(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return {};
  return CMD5Checksum::GetFileMD5(file);
}

}  // namespace

std::wstring SignatureUrlFor(const std::wstring& url) {
  const std::size_t scheme = url.find(L"://");
  const std::size_t from = scheme == std::wstring::npos ? 0 : scheme + 3;
  const std::size_t tail = url.find_first_of(L"?#", from);
  if (tail == std::wstring::npos) return url + L".sig";
  return url.substr(0, tail) + L".sig" + url.substr(tail);
}

CDownloadUpdateThread::CDownloadUpdateThread(IUpdateRoadHost& host, std::wstring version, std::wstring url,
                                             std::wstring md5, std::wstring folder, std::wstring fileName)
    : CMegaThread(-1),
      m_host(host),
      m_version(std::move(version)),
      m_url(std::move(url)),
      m_md5(std::move(md5)),
      m_folder(std::move(folder)),
      m_fileName(std::move(fileName)),
      m_client(std::make_unique<common::refreshd::CRefreshdClient>()) {
  m_client->Start();
}

CDownloadUpdateThread::~CDownloadUpdateThread() {
  m_client->Stop();
  ReleaseClaim();
}

void CDownloadUpdateThread::ReleaseClaim() {
  if (m_holdsClaim) ReleaseUpdateDownload();
  m_holdsClaim = false;
}

bool CDownloadUpdateThread::DoWork() {
  if (IsStopRequested()) return true;
  NrvBKWCore::IRegistryHandler* handler = m_host.RegistryHandler();
  DeleteRegValue(HKEY_LOCAL_MACHINE, kUpdatesKey, kUpdateFileValue, handler);
  DeleteRegValue(HKEY_LOCAL_MACHINE, kUpdatesKey, kUpdateFileMd5Value, handler);

  std::wstring fileName = m_fileName;
  std::wstring signatureName = m_fileName + L".sig";
  const bool fetched = DownloadUrlToFile(m_url, m_folder, fileName) &&
                       DownloadUrlToFile(SignatureUrlFor(m_url), m_folder, signatureName);
  ReleaseClaim();
  if (!fetched) return true;

  const fs::path package = ToFsPath(m_folder) / ToFsPath(m_fileName);
  const std::wstring actual = FileMd5(package);
  if (actual.empty() || !platform::text::EqualsNoCase(actual, m_md5)) {
    // Nobody may take a package that is not the one offered for the one
    // that is.
    std::error_code ignored;
    fs::remove(package, ignored);
    fs::remove(ToFsPath(m_folder) / ToFsPath(signatureName), ignored);
    return true;
  }
  WriteRegString(HKEY_LOCAL_MACHINE, kUpdatesKey, kUpdateFileValue, platform::text::Utf8ToWide(package.string()),
                 handler);
  WriteRegString(HKEY_LOCAL_MACHINE, kUpdatesKey, kUpdateFileMd5Value, m_md5, handler);
  DeleteRegValue(HKEY_LOCAL_MACHINE, kUpdatesKey, m_version, handler);
  WriteRegDword(HKEY_CURRENT_USER, kUpdatesKey, kLastNagTimeValue, static_cast<DWORD>(m_host.Now()), nullptr);
  if (m_host.PromptInstallUpdate()) m_client->SendUpdateRequest();
  return true;
}

CUpdateThread::CUpdateThread(IUpdateRoadHost& host, DWORD periodMs)
    : CMegaThread(static_cast<LONG>(periodMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : periodMs)),
      m_host(host),
      m_client(std::make_unique<common::refreshd::CRefreshdClient>()) {
  m_client->Start();
}

CUpdateThread::~CUpdateThread() { m_client->Stop(); }

bool CUpdateThread::OnTimeout() {
  RequestWork();
  return true;
}

bool CUpdateThread::DoWork() {
  if (IsStopRequested()) return true;
  if (ReadRegDword(HKEY_LOCAL_MACHINE, kUpdatesKey, kNeverUpdateValue, 0) != 0) return true;
  CUpdateManager latest(m_host, ReadRegString(HKEY_LOCAL_MACHINE, kUpdatesKey, kLatestAppVerValue, L""));
  if (!latest.IsNewerThanRunning()) return true;
  const std::wstring path = ReadRegString(HKEY_LOCAL_MACHINE, kUpdatesKey, kUpdateFileValue, L"");
  const std::wstring expected = ReadRegString(HKEY_LOCAL_MACHINE, kUpdatesKey, kUpdateFileMd5Value, L"");
  if (path.empty()) return true;
  const std::wstring actual = FileMd5(ToFsPath(path));
  if (actual.empty() || !platform::text::EqualsNoCase(actual, expected)) return true;
  if (PromptIfDue(m_host)) m_client->SendUpdateRequest();
  return true;
}

}  // namespace client::server
