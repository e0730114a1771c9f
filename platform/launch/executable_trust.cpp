#include "platform/launch/executable_trust.h"

#include <sys/stat.h>

#include <system_error>

namespace platform::launch {
namespace {

constexpr std::uint32_t kRoot = 0;

bool WritableByOthers(std::uint32_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

bool FactsOf(const std::filesystem::path& path, PathFacts& facts) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  facts.owner = st.st_uid;
  facts.mode = st.st_mode;
  facts.isDirectory = S_ISDIR(st.st_mode);
  facts.isRegularFile = S_ISREG(st.st_mode);
  return true;
}

}  // namespace

const char* TrustVerdictName(TrustVerdict verdict) {
  switch (verdict) {
    case TrustVerdict::Trusted: return "Trusted";
    case TrustVerdict::NotAbsolute: return "NotAbsolute";
    case TrustVerdict::Missing: return "Missing";
    case TrustVerdict::NotRegularFile: return "NotRegularFile";
    case TrustVerdict::NotExecutable: return "NotExecutable";
    case TrustVerdict::NotRootOwned: return "NotRootOwned";
    case TrustVerdict::WritableByOthers: return "WritableByOthers";
  }
  return "Unknown";
}

namespace {

TrustVerdict JudgeRootPath(const PathFacts& file, const std::vector<PathFacts>& folders, bool executable) {
  if (!file.isRegularFile) return TrustVerdict::NotRegularFile;
  if (executable && (file.mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return TrustVerdict::NotExecutable;
  if (file.owner != kRoot) return TrustVerdict::NotRootOwned;
  if (WritableByOthers(file.mode)) return TrustVerdict::WritableByOthers;
  if (folders.empty()) return TrustVerdict::Missing;
  for (const PathFacts& folder : folders) {
    if (!folder.isDirectory) return TrustVerdict::Missing;
    if (folder.owner != kRoot) return TrustVerdict::NotRootOwned;
    // In a root-owned sticky folder (/tmp) others may add names of their own
    // but cannot rename or delete root's entries, and every entry on the
    // resolved path is checked to be root's, so the path stays root's.
    if (WritableByOthers(folder.mode) && (folder.mode & S_ISVTX) == 0) return TrustVerdict::WritableByOthers;
  }
  return TrustVerdict::Trusted;
}

TrustVerdict CheckRootPath(const std::filesystem::path& exe, std::filesystem::path* resolved, bool executable) {
  if (!exe.is_absolute()) return TrustVerdict::NotAbsolute;
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(exe, ec);
  if (ec || real.empty() || !real.is_absolute()) return TrustVerdict::Missing;
  PathFacts file;
  if (!FactsOf(real, file)) return TrustVerdict::Missing;
  std::vector<PathFacts> folders;
  for (std::filesystem::path p = real.parent_path();; p = p.parent_path()) {
    PathFacts folder;
    if (!FactsOf(p, folder)) return TrustVerdict::Missing;
    folders.push_back(folder);
    if (p == p.root_path()) break;
  }
  const TrustVerdict verdict = JudgeRootPath(file, folders, executable);
  if (verdict == TrustVerdict::Trusted && resolved != nullptr) *resolved = real;
  return verdict;
}

}  // namespace

TrustVerdict JudgeResolvedPath(const PathFacts& file, const std::vector<PathFacts>& folders) {
  return JudgeRootPath(file, folders, true);
}

TrustVerdict CheckTrustedExecutable(const std::filesystem::path& exe, std::filesystem::path* resolved) {
  return CheckRootPath(exe, resolved, true);
}

TrustVerdict CheckRootWrittenFile(const std::filesystem::path& file, std::filesystem::path* resolved) {
  return CheckRootPath(file, resolved, false);
}

}  // namespace platform::launch
