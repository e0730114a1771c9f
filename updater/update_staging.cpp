#include "updater/update_staging.h"

#include "platform/launch/private_copy.h"
#include "platform/process/process_list.h"

namespace updater {

namespace fs = std::filesystem;

namespace {
// An MD5 as hexadecimal text.
constexpr std::size_t kMd5Chars = 32;
}  // namespace

StagingRun::StagingRun(const fs::path& stagingFolder)
    : m_stagingFd(platform::launch::OpenPrivateFolder(stagingFolder)) {
  if (!m_stagingFd) return;
  m_name = platform::launch::MakeUniqueFolderAt(m_stagingFd.Get(), kStagingRunPrefix);
  if (m_name.empty()) return;
  m_runFd = platform::launch::OpenFolderAt(m_stagingFd.Get(), m_name);
  if (m_runFd) {
    m_folder = stagingFolder / m_name;
  } else {
    platform::launch::RemoveTreeAt(m_stagingFd.Get(), m_name);
  }
}

StagingRun::~StagingRun() {
  if (!m_runFd || m_keep) return;
  m_runFd.Reset();
  platform::launch::RemoveTreeAt(m_stagingFd.Get(), m_name);
}

bool StagingRun::Copy(int source, const std::string& name) {
  return m_runFd && platform::launch::CopyToNewFileAt(source, m_runFd.Get(), name);
}

std::string StagingRun::LastStarted() const {
  if (!m_stagingFd) return {};
  return platform::launch::ReadFileAt(m_stagingFd.Get(), kLastStartedRecord, kMd5Chars);
}

bool StagingRun::RecordStarted(const std::string& md5) {
  return m_stagingFd && platform::launch::ReplaceFileAt(m_stagingFd.Get(), kLastStartedRecord, md5);
}

void StagingRun::ForgetStarted() {
  if (m_stagingFd) platform::launch::RemoveFileAt(m_stagingFd.Get(), kLastStartedRecord);
}

StagingCleanup CleanStagingFolder(const fs::path& stagingFolder, const std::function<bool(const fs::path&)>& inUse) {
  StagingCleanup cleanup;
  const platform::UniqueFd staging = platform::launch::OpenPrivateFolder(stagingFolder);
  if (!staging) return cleanup;
  cleanup.usable = true;
  for (const std::string& name : platform::launch::OwnFoldersAt(staging.Get(), kStagingRunPrefix)) {
    const fs::path folder = stagingFolder / name;
    if (inUse ? inUse(folder) : platform::process::IsFolderInUse(folder)) {
      ++cleanup.inUse;
    } else if (platform::launch::RemoveTreeAt(staging.Get(), name)) {
      ++cleanup.removed;
    } else {
      ++cleanup.failed;
    }
  }
  return cleanup;
}

}  // namespace updater
