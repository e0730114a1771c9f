#include "resettool/reset_tool.h"

#include <optional>
#include <system_error>

#include "platform/filestore/try_file_lock.h"
#include "platform/folders/known_folders.h"
#include "resettool/config_access.h"
#include "resettool/deferred_delete.h"
#include "resettool/file_log.h"
#include "resettool/reset_steps.h"

namespace resettool {

std::filesystem::path InstanceLockFile() { return platform::folders::UnderRoot(kInstanceLockFile); }

int RunResetTool() {
  // The tool asks for the machine's administrator before it starts: a run
  // without root's rights resets nothing, whoever the product takes its user
  // for. Nor does it take the guard: the lock is root's, and a user holding
  // it would turn root's runs away.
  const bool administrator = platform::folders::CurrentUid() == 0;
  std::optional<platform::filestore::TryFileLock> instance;
  if (administrator) {
    std::error_code error;
    std::filesystem::create_directories(InstanceLockFile().parent_path(), error);
    // Held until the process ends; a second copy leaves everything as the
    // first one writes it.
    instance.emplace(InstanceLockFile(), platform::filestore::TryFileLock::Kind::kExclusive);
    if (!instance->IsHeld()) return 0;
    // Deletions that could not be done at the last run.
    ProcessPendingFileOperations();
  }

  CNvLog* log = nullptr;
  if (CreateNvFileLog(L"ZrkReset", nullptr, nullptr, &log) != 0) log = nullptr;
  ZRK_LOG(log, Information, "WinMain", "ZrkReset Version - %s\r\n", kToolVersion);
  if (administrator && (IsNtAdminThroughUtility() || IsCurrentUserAdmin(log))) {
    const int result = ResetParentalControlsConfigurationToDefault(log);
    if (log != nullptr) log->Release();
    return result;
  }
  ZRK_LOG(log, Information, "WinMain", "Login as an Administrator to run the tool \r\n");
  if (log != nullptr) log->Release();
  return 1;
}

}  // namespace resettool
