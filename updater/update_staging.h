// The update service's own download folder (the staging folder): each
// update request's package and signature are copied into a fresh folder
// "run-XXXXXX" inside it, checked there and run from there. The staging
// folder and everything in it are root's alone and are reached through
// descriptors without following a link (platform/launch/private_copy.h),
// so nothing a user does changes a package between its check and its run.
//
// The staging folder also keeps the record of the package started last
// (kLastStartedRecord), which no clean-up touches.
//
// A run's folder goes with the run, unless its installer is left running
// (it may still read its own files). Such a folder, and one that a service
// killed in the middle of an update left behind, is removed at the
// service's next start, once no process uses it any more. Nothing else in
// the staging folder is touched.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/base/unique_fd.h"

namespace updater {

inline constexpr const char* kStagingRunPrefix = "run-";
// The record of the package the service started last (its MD5), a file in
// the staging folder.
inline constexpr const char* kLastStartedRecord = "last-started";

class StagingRun {
 public:
  // A fresh run folder inside `stagingFolder` (made root's when missing);
  // IsOpen() is false when the staging folder is not root's alone or the
  // run folder cannot be made.
  explicit StagingRun(const std::filesystem::path& stagingFolder);
  // Removes the run's folder unless Keep was called.
  ~StagingRun();
  StagingRun(const StagingRun&) = delete;
  StagingRun& operator=(const StagingRun&) = delete;

  bool IsOpen() const { return m_runFd.Valid(); }
  // The run's folder (empty when not open).
  const std::filesystem::path& Folder() const { return m_folder; }
  // Copies what `source` holds, from its offset on, into the run's folder
  // as the new file `name`. False, nothing left behind, on failure.
  bool Copy(int source, const std::string& name);
  // Leaves the run's folder in place (its installer still runs).
  void Keep() { m_keep = true; }

  // The MD5 (lower case) of the package the service started last, from
  // kLastStartedRecord; empty when there is none.
  std::string LastStarted() const;
  // Records `md5` as the package started last; false when it cannot be
  // written.
  bool RecordStarted(const std::string& md5);
  // Drops the record, so that the package may run again.
  void ForgetStarted();

 private:
  platform::UniqueFd m_stagingFd;
  platform::UniqueFd m_runFd;
  std::string m_name;
  std::filesystem::path m_folder;
  bool m_keep = false;
};

struct StagingCleanup {
  bool usable = false;     // the staging folder is root's alone
  std::size_t removed = 0;  // run folders removed
  std::size_t inUse = 0;    // run folders left because a process uses them
  std::size_t failed = 0;   // run folders that could not be removed whole
};

// Removes the run folders left in `stagingFolder` (made when missing) that
// no process uses (`inUse`; default: platform/process's IsFolderInUse).
StagingCleanup CleanStagingFolder(const std::filesystem::path& stagingFolder,
                                  const std::function<bool(const std::filesystem::path&)>& inUse = {});

}  // namespace updater
