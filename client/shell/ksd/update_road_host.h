// What the update road asks of the client program: its running version, the
// clock, the folders, the registry handler of its HKLM writes, the user's
// answer and the start of a download thread.
//
// Until the windows come there is nobody to ask whether to install a
// downloaded update. The package has been checked against the MD5 the web
// service offered, and the update service checks it again (and its
// signature) before it runs anything, so the prompt answers Yes; as with
// the windowed prompt, only one is asked at a time (another one that finds
// it taken answers No).
#pragma once

#include "client/server/update_host.h"

namespace client::shell {

class CPCAppApp;

class KsdUpdateRoadHost final : public server::IUpdateRoadHost {
 public:
  explicit KsdUpdateRoadHost(CPCAppApp& app) : m_app(app) {}

  server::AppVersion InstalledVersion() override;
  std::uint32_t NextRemindTime() override;
  std::uint32_t ClientClock() override;
  std::int64_t Now() override;
  std::filesystem::path DataFolder() override;
  std::filesystem::path TempFolder() override;
  bool PromptInstallUpdate() override;
  void ShowUpgrade() override;
  void ShowUpToDateNote() override;
  bool StartDownloadUpdateThread(const std::wstring& version, const std::wstring& url, const std::wstring& md5,
                                 const std::wstring& folder, const std::wstring& fileName) override;
  NrvBKWCore::IRegistryHandler* RegistryHandler() override;

 private:
  CPCAppApp& m_app;
};

}  // namespace client::shell
