#include "platform/preload/library_trust.h"

#include <sys/stat.h>

#include <system_error>

namespace platform::preload {

namespace fs = std::filesystem;

const char* FileTrustName(FileTrust trust) {
  switch (trust) {
    case FileTrust::kTrusted: return "root's alone";
    case FileTrust::kNotAbsolute: return "not an absolute path";
    case FileTrust::kMissing: return "missing";
    case FileTrust::kNotRegularFile: return "not a regular file";
    case FileTrust::kNotRoots: return "not owned by root";
    case FileTrust::kWritableByOthers: return "writable by others than root";
    case FileTrust::kFolderNotRoots: return "in a folder not owned by root";
    case FileTrust::kFolderWritable: return "in a folder others may write";
  }
  return "?";
}

FileTrust CheckRootsAlone(const fs::path& file, fs::path* resolved) {
  if (!file.is_absolute()) return FileTrust::kNotAbsolute;
  std::error_code error;
  const fs::path real = fs::canonical(file, error);
  if (error) return FileTrust::kMissing;
  if (resolved != nullptr) *resolved = real;
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) return FileTrust::kMissing;
  if (!S_ISREG(st.st_mode)) return FileTrust::kNotRegularFile;
  if (st.st_uid != 0) return FileTrust::kNotRoots;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return FileTrust::kWritableByOthers;
  // Whoever may replace a folder's entries may replace the file.
  for (fs::path folder = real.parent_path();; folder = folder.parent_path()) {
    if (::lstat(folder.c_str(), &st) != 0) return FileTrust::kMissing;
    if (st.st_uid != 0) return FileTrust::kFolderNotRoots;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return FileTrust::kFolderWritable;
    if (folder == folder.root_path()) break;
  }
  return FileTrust::kTrusted;
}

}  // namespace platform::preload
