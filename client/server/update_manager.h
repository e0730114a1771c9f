// The client's update road: an offered build is downloaded into the updates
// folder, its MD5 checked, the user asked (at most once in 24 hours), and on
// Yes the update service asked to run it.
//
// Registry values (HKLM "Software\Brackwater\Updates" unless said):
//   NeverUpdate    DWORD, non-zero: nothing is ever offered
//   LatestAppVer   the newest version of the last login reply
//   UpdateFile     the downloaded package whose MD5 matched
//   UpdateFileMD5  the MD5 offered for it
//   UpdatesCache   the download folder; "\x" is x under the data folder
//   TimeToUpdate   the period of the check in minutes
//   <version text> DWORD, the download attempts made for that version
//   HKCU ...\Updates "LastNagTime": when the user was last asked (seconds
//                  since 1970, low 32 bits, read as unsigned)
//
// Offers are refused while the web service is reached without TLS
// ("UseHTTP"): the offer's address and checksum are then unauthenticated.
// One download runs at a time: an offer that comes while one runs starts no
// second one (and counts no attempt).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/server/app_version.h"
#include "client/server/update_host.h"
#include "common/refreshd/refreshd_client.h"
#include "platform/base/win_types.h"

namespace client::server {

inline constexpr const wchar_t* kUpdatesKey = L"Software\\Brackwater\\Updates";
inline constexpr const wchar_t* kNeverUpdateValue = L"NeverUpdate";
inline constexpr const wchar_t* kLatestAppVerValue = L"LatestAppVer";
inline constexpr const wchar_t* kUpdatesCacheValue = L"UpdatesCache";
inline constexpr const wchar_t* kTimeToUpdateValue = L"TimeToUpdate";
inline constexpr const wchar_t* kLastNagTimeValue = L"LastNagTime";
inline constexpr DWORD kDefaultUpdateMinutes = 240;
// The longest period whose milliseconds fit the worker's signed 32-bit wait.
inline constexpr DWORD kMaxUpdateMinutes = 35791;

// The check period in milliseconds for a "TimeToUpdate" of `minutes`: 0
// means the default, and larger values than kMaxUpdateMinutes are held there.
DWORD UpdateCheckPeriodMs(DWORD minutes);
// The period of the installed "TimeToUpdate" (default 240 minutes), as
// UpdateCheckPeriodMs gives it: what the application starts CUpdateThread with.
DWORD ConfiguredUpdateCheckPeriodMs();

// True when more than 24 whole hours lie between `lastNagTime` (unsigned
// seconds) and `now`; a time in the future is never due.
bool IsPromptDue(std::int64_t now, std::uint32_t lastNagTime);

// Reads "LastNagTime"; when a prompt is due writes it as now and asks the
// user. True when the user said Yes.
bool PromptIfDue(IUpdateRoadHost& host);

// The process's one download: claimed by the offer that starts it, released
// when that download has ended (or could not start).
bool ClaimUpdateDownload();
void ReleaseUpdateDownload();
bool IsUpdateDownloadRunning();

class CUpdateManager {
 public:
  // `version` is the offered or latest version text. Starts its own
  // update-service client.
  CUpdateManager(IUpdateRoadHost& host, std::wstring version);
  ~CUpdateManager();
  CUpdateManager(const CUpdateManager&) = delete;
  CUpdateManager& operator=(const CUpdateManager&) = delete;

  const std::wstring& VersionText() const { return m_versionText; }
  const AppVersion& Version() const { return m_version; }

  bool IsNewerThanRunning();
  // True when the attempts made for this version (0 when none) are at least
  // `allowed` (so 0 or less allows none).
  bool HasReachedAttemptLimit(std::int32_t allowed) const;
  std::wstring GetUpdatesCacheFolder();

  // The login reply's offer: download URL, expected MD5, allowed attempts.
  void ProcessUpdateOffer(const std::wstring& url, const std::wstring& md5, std::int32_t allowed);
  // The user's (or the session's) version check.
  void CheckForUpgrade(bool askedByUser);

 private:
  IUpdateRoadHost& m_host;
  std::wstring m_versionText;
  AppVersion m_version;
  std::unique_ptr<common::refreshd::CRefreshdClient> m_client;
};

}  // namespace client::server
