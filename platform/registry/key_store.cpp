#include "platform/registry/key_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/registry/hive.h"
#include "platform/registry/key_name.h"
#include "platform/text/codec.h"
#include "platform/text/random_bytes.h"

namespace platform::registry {
namespace {

// Largest file a reader will look at: a record with the longest name and data.
constexpr off_t kMaxFileBytes =
    static_cast<off_t>(kRecordOverhead + kMaxNameBytes + kMaxValueDataBytes);
// A hive made by a user can nest folders without limit; removing it must not
// exhaust the stack of the process (root's service) that tidies it.
constexpr int kMaxRemoveDepth = 600;

std::atomic<unsigned> g_tempCounter{0};

std::string TempName(const char* kind) {
  return std::string("@") + kind + "-" + std::to_string(getpid()) + "-" +
         std::to_string(g_tempCounter.fetch_add(1));
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadAllAt(int fd, char* buffer, std::size_t bytes, off_t at) {
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = pread(fd, buffer + got, bytes - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a record file by its entry name; the record must be for that entry.
LSTATUS ReadRecordAt(int dirFd, const std::string& entry, ValueRecord& out) {
  // O_NONBLOCK: a FIFO planted in a user's hive must not hang the reader.
  UniqueFd fd(openat(dirFd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
    return errno == ELOOP ? ERROR_CANTREAD : StatusFromErrno(errno, ERROR_CANTREAD);
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
    return ERROR_CANTREAD;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd.Get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ERROR_CANTREAD;
    got += static_cast<std::size_t>(n);
  }
  if (!ParseValueRecord(bytes, out)) return ERROR_CANTREAD;
  return ERROR_SUCCESS;
}

// Reads the head and name of a record file, not its data.
bool ReadHeadAt(int dirFd, const std::string& entry, ValueHead& out) {
  UniqueFd fd(openat(dirFd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return false;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
    return false;
  }
  char fixed[kRecordHeadBytes];
  RecordHead head;
  if (!ReadAllAt(fd.Get(), fixed, sizeof fixed, 0) ||
      !ParseRecordHead(std::string_view(fixed, sizeof fixed),
                       static_cast<std::uint64_t>(st.st_size), head)) {
    return false;
  }
  std::string name(head.nameBytes, '\0');
  if (!ReadAllAt(fd.Get(), name.data(), name.size(), kRecordHeadBytes)) return false;
  out.name = text::Utf16LeToWide(name);
  if (out.name.find(L'\0') != std::wstring::npos) return false;
  out.type = head.type;
  out.storedBytes = head.dataBytes;
  return true;
}

// Writes a whole file under a temporary name, synced; the caller renames it.
LSTATUS WriteTempFile(const Hive& hive, int dirFd, const std::string& temp,
                      std::string_view bytes) {
  UniqueFd fd(openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     hive.FileMode()));
  if (!fd.Valid()) return StatusFromErrno(errno, ERROR_CANTWRITE);
  fchmod(fd.Get(), hive.FileMode());
  if (!hive.Adopt(fd.Get())) {
    unlinkat(dirFd, temp.c_str(), 0);
    return ERROR_CANTWRITE;
  }
  if (!WriteAll(fd.Get(), bytes) || fsync(fd.Get()) != 0) {
    LSTATUS st = StatusFromErrno(errno, ERROR_CANTWRITE);
    unlinkat(dirFd, temp.c_str(), 0);
    return st;
  }
  return ERROR_SUCCESS;
}

template <typename Fn>
bool ForEachEntry(int dirFd, Fn fn) {
  UniqueFd dup(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return false;
  DIR* dir = fdopendir(dup.Get());
  if (dir == nullptr) return false;
  // The stream owns the descriptor from here; closedir closes it.
  (void)dup.Release();
  rewinddir(dir);
  while (dirent* e = readdir(dir)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    fn(std::string(name), e->d_type);
  }
  closedir(dir);
  return true;
}

void RemoveTreeAt(int dirFd, const std::string& name, int depth) {
  if (unlinkat(dirFd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  if (depth >= kMaxRemoveDepth) return;
  UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return;
  std::vector<std::string> entries;
  ForEachEntry(fd.Get(),
               [&](std::string entry, unsigned char) { entries.push_back(std::move(entry)); });
  for (const auto& entry : entries) RemoveTreeAt(fd.Get(), entry, depth + 1);
  unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

bool HasSubKeys(int keyFd) {
  bool found = false;
  ForEachEntry(keyFd, [&](const std::string& entry, unsigned char) {
    if (!entry.empty() && entry[0] == kSubKeyPrefix) found = true;
  });
  return found;
}

// Moves a key folder aside in one step, so it vanishes at once for every
// reader, then removes it.
LSTATUS DiscardKeyFolder(int parentFd, const std::string& entry) {
  std::string trash = TempName("del");
  if (renameat(parentFd, entry.c_str(), parentFd, trash.c_str()) != 0) {
    return StatusFromErrno(errno, ERROR_CANTWRITE);
  }
  fsync(parentFd);
  RemoveTreeAt(parentFd, trash, 0);
  return ERROR_SUCCESS;
}

void RemoveLeftoversIn(int dirFd, int depth) {
  std::vector<std::string> stale;
  std::vector<std::string> subKeys;
  ForEachEntry(dirFd, [&](std::string entry, unsigned char) {
    if (StartsWith(entry, "@tmp-") || StartsWith(entry, "@del-")) {
      stale.push_back(std::move(entry));
    } else if (!entry.empty() && entry[0] == kSubKeyPrefix) {
      subKeys.push_back(std::move(entry));
    }
  });
  for (const auto& entry : stale) RemoveTreeAt(dirFd, entry, 0);
  if (depth >= kMaxRemoveDepth) return;
  for (const auto& entry : subKeys) {
    UniqueFd fd(openat(dirFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Valid()) RemoveLeftoversIn(fd.Get(), depth + 1);
  }
}

}  // namespace

bool IdentityOf(int keyFd, KeyIdentity& out) {
  ValueRecord record;
  if (ReadRecordAt(keyFd, kKeyRecordFile, record) != ERROR_SUCCESS || record.data.size() != 16) {
    return false;
  }
  std::memcpy(&out.high, record.data.data(), 8);
  std::memcpy(&out.low, record.data.data() + 8, 8);
  return true;
}

LSTATUS OpenSubKey(int parentFd, std::wstring_view name, UniqueFd& out) {
  std::string entry = SubKeyEntry(name);
  int fd = openat(parentFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : StatusFromErrno(errno, ERROR_CANTOPEN);
  out.Reset(fd);
  return ERROR_SUCCESS;
}

LSTATUS OpenKeyPath(int rootFd, const std::vector<std::wstring>& names, UniqueFd& out) {
  int fd = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return ERROR_CANTOPEN;
  UniqueFd current(fd);
  for (const auto& name : names) {
    UniqueFd next;
    LSTATUS st = OpenSubKey(current.Get(), name, next);
    if (st != ERROR_SUCCESS) return st;
    current = std::move(next);
  }
  out = std::move(current);
  return ERROR_SUCCESS;
}

LSTATUS ReadValue(int keyFd, std::wstring_view name, ValueRecord& out) {
  std::string entry = ValueEntry(name);
  LSTATUS st = ReadRecordAt(keyFd, entry, out);
  if (st != ERROR_SUCCESS) return st;
  // A long name is stored under its hash: the file must be for this name.
  if (!NamesEqual(out.name, name)) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

LSTATUS ReadKeyName(int keyFd, std::wstring& name) {
  ValueRecord record;
  LSTATUS st = ReadRecordAt(keyFd, kKeyRecordFile, record);
  if (st != ERROR_SUCCESS) return st == ERROR_FILE_NOT_FOUND ? ERROR_CANTREAD : st;
  name = std::move(record.name);
  return ERROR_SUCCESS;
}

LSTATUS WriteValue(const Hive& hive, int keyFd, ValueRecord record) {
  std::string entry = ValueEntry(record.name);
  ValueRecord old;
  if (ReadRecordAt(keyFd, entry, old) == ERROR_SUCCESS && NamesEqual(old.name, record.name)) {
    record.name = std::move(old.name);
  }
  std::string temp = TempName("tmp");
  LSTATUS st = WriteTempFile(hive, keyFd, temp, EncodeValueRecord(record));
  if (st != ERROR_SUCCESS) return st;
  if (renameat(keyFd, temp.c_str(), keyFd, entry.c_str()) != 0) {
    st = StatusFromErrno(errno, ERROR_CANTWRITE);
    unlinkat(keyFd, temp.c_str(), 0);
    return st;
  }
  if (fsync(keyFd) != 0) return StatusFromErrno(errno, ERROR_CANTWRITE);
  return ERROR_SUCCESS;
}

LSTATUS RemoveValue(int keyFd, std::wstring_view name) {
  ValueRecord old;
  LSTATUS st = ReadValue(keyFd, name, old);
  if (st == ERROR_FILE_NOT_FOUND) return st;
  std::string entry = ValueEntry(name);
  if (unlinkat(keyFd, entry.c_str(), 0) != 0) return StatusFromErrno(errno, ERROR_CANTWRITE);
  fsync(keyFd);
  return ERROR_SUCCESS;
}

LSTATUS CreateSubKey(const Hive& hive, int parentFd, std::wstring_view name, UniqueFd& out,
                     bool& created) {
  created = false;
  LSTATUS st = OpenSubKey(parentFd, name, out);
  if (st != ERROR_FILE_NOT_FOUND) return st;
  // The folder is made complete (with its record) under a temporary name and
  // renamed into place, so no reader ever sees a key without its name.
  std::string temp = TempName("tmp");
  if (mkdirat(parentFd, temp.c_str(), hive.DirMode()) != 0) {
    return StatusFromErrno(errno, ERROR_CANTWRITE);
  }
  {
    UniqueFd dir(openat(parentFd, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid()) {
      st = StatusFromErrno(errno, ERROR_CANTWRITE);
      RemoveTreeAt(parentFd, temp, 0);
      return st;
    }
    fchmod(dir.Get(), hive.DirMode());
    if (!hive.Adopt(dir.Get())) {
      RemoveTreeAt(parentFd, temp, 0);
      return ERROR_CANTWRITE;
    }
    ValueRecord record;
    record.name.assign(name);
    record.data.assign(16, '\0');
    if (!platform::text::FillRandomBytes(record.data.data(), record.data.size())) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    st = WriteTempFile(hive, dir.Get(), kKeyRecordFile, EncodeValueRecord(record));
    if (st == ERROR_SUCCESS && fsync(dir.Get()) != 0) st = StatusFromErrno(errno, ERROR_CANTWRITE);
    if (st != ERROR_SUCCESS) {
      RemoveTreeAt(parentFd, temp, 0);
      return st;
    }
  }
  std::string entry = SubKeyEntry(name);
  if (renameat(parentFd, temp.c_str(), parentFd, entry.c_str()) != 0) {
    int error = errno;
    RemoveTreeAt(parentFd, temp, 0);
    // Made meanwhile by a writer that did not wait for the lock.
    if (error == EEXIST || error == ENOTEMPTY) return OpenSubKey(parentFd, name, out);
    return StatusFromErrno(error, ERROR_CANTWRITE);
  }
  if (fsync(parentFd) != 0) return StatusFromErrno(errno, ERROR_CANTWRITE);
  created = true;
  return OpenSubKey(parentFd, name, out);
}

LSTATUS RemoveSubKey(int parentFd, std::wstring_view name, bool tree) {
  UniqueFd key;
  LSTATUS st = OpenSubKey(parentFd, name, key);
  if (st != ERROR_SUCCESS) return st;
  if (!tree && HasSubKeys(key.Get())) return ERROR_ACCESS_DENIED;
  return DiscardKeyFolder(parentFd, SubKeyEntry(name));
}

LSTATUS ClearKey(int keyFd) {
  std::vector<std::string> entries;
  ForEachEntry(keyFd, [&](std::string entry, unsigned char) {
    if (!IsStoreEntry(entry)) entries.push_back(std::move(entry));
  });
  LSTATUS result = ERROR_SUCCESS;
  for (const auto& entry : entries) {
    LSTATUS st = ERROR_SUCCESS;
    if (entry[0] == kSubKeyPrefix) {
      st = DiscardKeyFolder(keyFd, entry);
    } else if (unlinkat(keyFd, entry.c_str(), 0) != 0) {
      st = StatusFromErrno(errno, ERROR_CANTWRITE);
    }
    if (st != ERROR_SUCCESS && result == ERROR_SUCCESS) result = st;
  }
  fsync(keyFd);
  return result;
}

void RemoveLeftovers(int rootFd) { RemoveLeftoversIn(rootFd, 0); }

LSTATUS ListSubKeys(int keyFd, std::vector<std::wstring>& out) {
  out.clear();
  std::vector<std::string> entries;
  bool ok = ForEachEntry(keyFd, [&](std::string entry, unsigned char type) {
    if (!entry.empty() && entry[0] == kSubKeyPrefix && (type == DT_DIR || type == DT_UNKNOWN)) {
      entries.push_back(std::move(entry));
    }
  });
  if (!ok) return StatusFromErrno(errno, ERROR_CANTREAD);
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    UniqueFd fd(openat(keyFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::wstring name;
    // A folder whose record is missing or is not for this entry is not a key.
    if (fd.Valid() && ReadKeyName(fd.Get(), name) == ERROR_SUCCESS && IsValidKeyName(name) &&
        SubKeyEntry(name) == entry) {
      out.push_back(std::move(name));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const std::wstring& a, const std::wstring& b) { return NameLess(a, b); });
  return ERROR_SUCCESS;
}

LSTATUS ListValues(int keyFd, std::vector<ValueHead>& out) {
  out.clear();
  std::vector<std::string> entries;
  bool ok = ForEachEntry(keyFd, [&](std::string entry, unsigned char type) {
    if (!entry.empty() && entry[0] == kValuePrefix && (type == DT_REG || type == DT_UNKNOWN)) {
      entries.push_back(std::move(entry));
    }
  });
  if (!ok) return StatusFromErrno(errno, ERROR_CANTREAD);
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    ValueHead head;
    if (ReadHeadAt(keyFd, entry, head) && ValueEntry(head.name) == entry) {
      out.push_back(std::move(head));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const ValueHead& a, const ValueHead& b) { return NameLess(a.name, b.name); });
  return ERROR_SUCCESS;
}

}  // namespace platform::registry
