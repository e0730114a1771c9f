#include "configtool/client_running.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/server/product_settings.h"
#include "common/loader/module_names.h"
#include "platform/folders/known_folders.h"
#include "platform/launch/detached_start.h"
#include "platform/process/proc_text.h"
#include "platform/process/process_list.h"
#include "platform/text/codec.h"

namespace configtool {

std::filesystem::path InstalledClientProgram() {
  const std::wstring folder = client::server::GetInstallDir();
  if (folder.empty()) return {};
  return std::filesystem::path(platform::text::WideToUtf8(folder)) /
         platform::text::WideToUtf8(common::loader::PlatformFileName(L"ksd.exe"));
}

bool IsClientRunning() {
  const std::string name = platform::text::WideToUtf8(common::loader::PlatformFileName(L"ksd.exe"));
  std::vector<platform::process::ProcessEntry> processes;
  if (!platform::process::TakeProcessSnapshot(&processes)) return false;
  const std::uint32_t own = platform::folders::CurrentUid();
  for (const auto& process : processes) {
    if (process.exeName != name) continue;
    std::string status;
    if (!platform::process::ReadProcFile(process.pid, "status", &status)) continue;
    const auto ids = platform::process::ParseStatusIds(status);
    if (ids && ids->realUid == own && ids->effectiveUid == own) return true;
  }
  return false;
}

bool EnsureClientRunning() {
  if (IsClientRunning()) return true;
  const std::filesystem::path program = InstalledClientProgram();
  if (program.empty() || !platform::launch::StartDetached(program)) return false;
  // The client needs a few seconds to come up; the tool has nothing else to
  // wait on (it is no child we keep).
  std::this_thread::sleep_for(std::chrono::seconds(5));
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (IsClientRunning()) return true;
  }
  return false;
}

}  // namespace configtool
