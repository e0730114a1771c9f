// What the update road needs of the rest of the client: the running version
// and the reminder time, the client clock, the folders, the user's answer
// and the notices, the start of a download, and the registry handler of the
// HKLM writes. The application implements it; tests give a scripted one.
// Every operation may be called from the update road's worker threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "client/server/app_version.h"
#include "core/clientlib/nrvbkwcore.h"

namespace client::server {

class IUpdateRoadHost {
 public:
  virtual ~IUpdateRoadHost() = default;

  // The running client's version (the install's "AppVer").
  virtual AppVersion InstalledVersion() = 0;
  // The reminder time on the client clock, 0 when unset ("NextRemindTime").
  virtual std::uint32_t NextRemindTime() = 0;
  virtual std::uint32_t ClientClock() = 0;
  // Now, in seconds since 1970-01-01 UTC.
  virtual std::int64_t Now() = 0;
  virtual std::filesystem::path DataFolder() = 0;
  virtual std::filesystem::path TempFolder() = 0;

  // Asks the user whether to install the downloaded update; true for Yes.
  // A prompt that cannot be shown (another one is open) answers No.
  virtual bool PromptInstallUpdate() = 0;
  // Posts the new-version notice.
  virtual void ShowUpgrade() = 0;
  // Posts the note that the running client is the latest: the product name
  // as title, string 772 with the short product name as text, shown 5000 ms
  // with the information icon.
  virtual void ShowUpToDateNote() = 0;

  // Creates and starts the download of one package (CDownloadUpdateThread);
  // false when it could not be started.
  virtual bool StartDownloadUpdateThread(const std::wstring& version, const std::wstring& url,
                                         const std::wstring& md5, const std::wstring& folder,
                                         const std::wstring& fileName) = 0;

  // The handler of HKLM writes; null writes directly.
  virtual NrvBKWCore::IRegistryHandler* RegistryHandler() = 0;
};

}  // namespace client::server
