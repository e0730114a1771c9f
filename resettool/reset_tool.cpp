#include "resettool/reset_tool.h"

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
  std::error_code error;
  std::filesystem::create_directories(InstanceLockFile().parent_path(), error);
  // Held until the process ends; a second copy leaves everything as the
  // first one writes it.
  platform::filestore::TryFileLock instance(InstanceLockFile(), platform::filestore::TryFileLock::Kind::kExclusive);
  if (!instance.IsHeld()) return 0;

  // Deletions that could not be done at the last run.
  ProcessPendingFileOperations();

  CNvLog* log = nullptr;
  if (CreateNvFileLog(L"ZrkReset", nullptr, nullptr, &log) != 0) log = nullptr;
  ZRK_LOG(log, Information, "WinMain", "ZrkReset Version - %s\r\n", kToolVersion);
  if (IsNtAdminThroughUtility() || IsCurrentUserAdmin(log)) {
    const int result = ResetParentalControlsConfigurationToDefault(log);
    if (log != nullptr) log->Release();
    return result;
  }
  ZRK_LOG(log, Information, "WinMain", "Login as an Administrator to run the tool \r\n");
  if (log != nullptr) log->Release();
  return 1;
}

}  // namespace resettool
