#include "platform/nrvkvga/engine/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/base/folder_listing.h"

namespace platform::kvg {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

void Fill(const struct stat& st, TreeEntry& entry) {
  entry.device = st.st_dev;
  entry.inode = st.st_ino;
  entry.mode = st.st_mode;
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  entry.links = st.st_nlink;
}

// The names in the folder, sorted, without "." and "..".
std::vector<std::string> Names(int folderFd) {
  std::vector<std::string> names;
  FolderListing folder(folderFd);
  if (!folder) return names;
  while (const dirent* item = folder.Next()) {
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    names.emplace_back(item->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool TreeEntry::IsDirectory() const { return S_ISDIR(mode); }
bool TreeEntry::IsRegular() const { return S_ISREG(mode); }

std::vector<TreeEntry> WalkTrees(const std::vector<fs::path>& tops) {
  std::vector<TreeEntry> entries;
  for (std::size_t tree = 0; tree < tops.size(); ++tree) {
    UniqueFd top(::open(tops[tree].c_str(), kFolderFlags));
    struct stat st {};
    if (!top || ::fstat(top.Get(), &st) != 0) continue;
    TreeEntry first;
    first.tree = tree;
    first.path = tops[tree];
    Fill(st, first);
    const dev_t device = st.st_dev;
    entries.push_back(std::move(first));

    struct Pending {
      UniqueFd fd;
      std::size_t index;  // of the folder's entry
    };
    std::vector<Pending> pending;
    pending.push_back({std::move(top), entries.size() - 1});
    while (!pending.empty()) {
      Pending folder = std::move(pending.back());
      pending.pop_back();
      for (const std::string& name : Names(folder.fd.Get())) {
        if (::fstatat(folder.fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        TreeEntry entry;
        entry.tree = tree;
        entry.steps = entries[folder.index].steps;
        entry.steps.push_back(name);
        entry.path = entries[folder.index].path / name;
        Fill(st, entry);
        entries.push_back(std::move(entry));
        if (!S_ISDIR(st.st_mode) || st.st_dev != device) continue;
        UniqueFd inner(::openat(folder.fd.Get(), name.c_str(), kFolderFlags));
        struct stat opened {};
        // Replaced between the look and the open: listed as it was seen.
        if (!inner || ::fstat(inner.Get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
          continue;
        }
        pending.push_back({std::move(inner), entries.size() - 1});
      }
    }
  }
  return entries;
}

UniqueFd ReopenEntry(const std::vector<fs::path>& tops, const TreeEntry& entry) {
  if (entry.tree >= tops.size()) return {};
  if (!entry.IsDirectory() && !entry.IsRegular()) return {};
  UniqueFd fd(::open(tops[entry.tree].c_str(), kFolderFlags));
  for (std::size_t i = 0; fd && i < entry.steps.size(); ++i) {
    const bool last = i + 1 == entry.steps.size();
    const int flags = last && !entry.IsDirectory() ? kFileFlags : kFolderFlags;
    fd = UniqueFd(::openat(fd.Get(), entry.steps[i].c_str(), flags));
  }
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0) return {};
  if ((st.st_mode & S_IFMT) != (entry.mode & S_IFMT) || st.st_dev != entry.device || st.st_ino != entry.inode) {
    return {};
  }
  return fd;
}

bool RestatEntry(int fd, TreeEntry& entry) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  Fill(st, entry);
  return true;
}

}  // namespace platform::kvg
