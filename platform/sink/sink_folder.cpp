#include "platform/sink/sink_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folders/known_folders.h"

namespace platform::sink {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

enum class Rule {
  kRuntime,  // the user's or root's, writable by its owner alone
  kOwn,      // the user's, writable by the user alone
  kPrivate,  // the user's and closed to everyone else
};

bool Passes(const struct stat& info, std::uint32_t uid, Rule rule) {
  if (!S_ISDIR(info.st_mode)) return false;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  switch (rule) {
    case Rule::kRuntime: return info.st_uid == uid || info.st_uid == 0;
    case Rule::kOwn: return info.st_uid == uid;
    case Rule::kPrivate: return info.st_uid == uid && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
  }
  return false;
}

SinkFolderResult Step(int parent, const char* name, std::uint32_t uid, Rule rule, bool create, UniqueFd& out) {
  UniqueFd folder(openat(parent, name, kFolderFlags));
  if (!folder && errno == ENOENT && create) {
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return SinkFolderResult::kFailed;
    folder.Reset(openat(parent, name, kFolderFlags));
  }
  if (!folder) {
    if (errno == ENOENT) return SinkFolderResult::kMissing;
    if (errno == ELOOP || errno == ENOTDIR) return SinkFolderResult::kUnsafe;
    return SinkFolderResult::kFailed;
  }
  struct stat info {};
  if (fstat(folder.Get(), &info) != 0) return SinkFolderResult::kFailed;
  if (!Passes(info, uid, rule)) return SinkFolderResult::kUnsafe;
  out = std::move(folder);
  return SinkFolderResult::kOk;
}

}  // namespace

std::filesystem::path SinkFolderPath(std::uint32_t uid) {
  return folders::UnderRoot("/run/user") / std::to_string(uid) / "kinshield" / "sinks";
}

const char* SinkFolderResultName(SinkFolderResult result) {
  switch (result) {
    case SinkFolderResult::kOk: return "ok";
    case SinkFolderResult::kMissing: return "missing";
    case SinkFolderResult::kUnsafe: return "unsafe";
    case SinkFolderResult::kFailed: return "failed";
  }
  return "?";
}

SinkFolderResult OpenSinkFolder(std::uint32_t uid, bool create, UniqueFd& out) {
  const std::filesystem::path users = folders::UnderRoot("/run/user");
  UniqueFd base(open(users.c_str(), kFolderFlags));
  if (!base) return errno == ENOENT ? SinkFolderResult::kMissing : SinkFolderResult::kFailed;
  UniqueFd runtime, product, sinks;
  SinkFolderResult result = Step(base.Get(), std::to_string(uid).c_str(), uid, Rule::kRuntime, false, runtime);
  if (result != SinkFolderResult::kOk) return result;
  result = Step(runtime.Get(), "kinshield", uid, Rule::kOwn, create, product);
  if (result != SinkFolderResult::kOk) return result;
  result = Step(product.Get(), "sinks", uid, Rule::kPrivate, create, sinks);
  if (result != SinkFolderResult::kOk) return result;
  out = std::move(sinks);
  return SinkFolderResult::kOk;
}

std::string PathInFolder(int folderFd, std::string_view name) {
  std::string path = "/proc/self/fd/" + std::to_string(folderFd) + "/";
  path.append(name);
  return path;
}

bool IsSinkName(std::string_view name) {
  if (name.empty() || name.size() > 10 || name[0] == '0') return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace platform::sink
