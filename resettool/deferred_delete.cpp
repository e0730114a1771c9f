#include "resettool/deferred_delete.h"

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/read_file.h"
#include "platform/folders/known_folders.h"
#include "platform/logfile/append_file.h"
#include "platform/text/codec.h"

namespace resettool {
namespace {

namespace fs = std::filesystem;

struct PendingOperation {
  std::wstring from;  // deleted, or moved onto `to`
  std::wstring to;    // empty: delete
};

fs::file_type TypeOf(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type();
}

// True when a folder on the way to `path` (not the last component) is a link
// or missing.
bool PassesThroughLink(const fs::path& path) {
  fs::path walked;
  const fs::path parent = path.parent_path();
  for (const auto& part : parent) {
    walked /= part;
    const auto type = TypeOf(walked);
    if (type != fs::file_type::directory) return true;
  }
  return false;
}

std::vector<PendingOperation> ReadPending() {
  std::vector<PendingOperation> list;
  auto text = platform::ReadFileToString(PendingOperationsFile(), 1 << 20);
  if (!text) return list;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    list.push_back({platform::text::Utf8ToWide(line.substr(0, tab)), platform::text::Utf8ToWide(line.substr(tab + 1))});
  }
  return list;
}

bool WritePending(const std::vector<PendingOperation>& list) {
  const fs::path file = PendingOperationsFile();
  std::error_code error;
  if (list.empty()) {
    fs::remove(file, error);
    return !error;
  }
  fs::create_directories(file.parent_path(), error);
  std::string text;
  for (const auto& op : list) {
    text += platform::text::WideToUtf8(op.from) + "\t" + platform::text::WideToUtf8(op.to) + "\n";
  }
  const fs::path temporary = file.string() + ".new";
  platform::AppendFile out;
  if (!out.OpenPrivate(temporary) || !out.Append(text)) return false;
  out.Close();
  fs::rename(temporary, file, error);
  return !error;
}

bool Schedulable(std::wstring_view path) {
  return !path.empty() && path.find_first_of(L"\t\n") == std::wstring_view::npos && path.front() == L'/';
}

DWORD AddPending(PendingOperation op) {
  if (!Schedulable(op.from) || (!op.to.empty() && !Schedulable(op.to))) return ERROR_INVALID_PARAMETER;
  auto list = ReadPending();
  list.push_back(std::move(op));
  return WritePending(list) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

DWORD SystemError(const std::error_code& error) {
  switch (error.value()) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    default: return ERROR_GEN_FAILURE;
  }
}

std::wstring Absolute(std::wstring_view path) {
  if (!path.empty() && path.front() == L'/') return std::wstring(path);
  std::error_code error;
  return (fs::current_path(error) / fs::path(std::wstring(path))).wstring();
}

}  // namespace

fs::path PendingOperationsFile() { return platform::folders::UnderRoot(kPendingOperationsFile); }

bool WildcardMatch(std::wstring_view pattern, std::wstring_view name) {
  if (pattern == L"*.*") return true;
  std::size_t p = 0, n = 0, star = std::wstring_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = n;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

DWORD DeleteFileDeferred(std::wstring_view existing, std::wstring_view replacement, bool moveAllowed) {
  if (existing.empty()) return ERROR_INVALID_PARAMETER;
  const std::wstring from = Absolute(existing);
  if (replacement.empty()) return AddPending({from, L""});

  const fs::path to(Absolute(replacement));
  if (TypeOf(to) == fs::file_type::regular) {
    const DWORD status = AddPending({to.wstring(), L""});
    if (status != ERROR_SUCCESS) return status;
  }
  const fs::path folder = to.parent_path();
  std::random_device random;
  fs::path temporary;
  for (int attempt = 0; attempt < 16 && temporary.empty(); ++attempt) {
    const fs::path candidate = folder / ("nvinst" + std::to_string(random() % 0x10000) + ".tmp");
    if (TypeOf(candidate) == fs::file_type::not_found) temporary = candidate;
  }
  if (temporary.empty()) return static_cast<DWORD>(E_FAIL);
  std::error_code error;
  if (moveAllowed) {
    fs::rename(fs::path(from), temporary, error);
  } else {
    fs::copy_file(fs::path(from), temporary, fs::copy_options::none, error);
  }
  if (error) return SystemError(error);
  return AddPending({temporary.wstring(), to.wstring()});
}

int DeleteByPattern(std::wstring_view pattern, bool recursive) {
  const std::size_t slash = pattern.find_last_of(L'/');
  if (pattern.size() < 4 || slash == std::wstring_view::npos) return 0;
  const fs::path folder(std::wstring(pattern.substr(0, slash == 0 ? 1 : slash)));
  const std::wstring_view wildcard = pattern.substr(slash + 1);
  if (TypeOf(folder) != fs::file_type::directory || PassesThroughLink(folder / "x")) return 0;

  bool matched = false;
  bool all = true;
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) entries.push_back(*it);
  for (const auto& entry : entries) {
    const std::wstring name = entry.path().filename().wstring();
    if (!WildcardMatch(wildcard, name)) continue;
    matched = true;
    const auto type = TypeOf(entry.path());
    if (type == fs::file_type::directory) {
      if (recursive && name.front() != L'.') all = RemoveFolderTree(entry.path().wstring(), true) != 0 && all;
      continue;
    }
    std::error_code removeError;
    if (fs::remove(entry.path(), removeError) || removeError.value() == ENOENT) continue;
    all = DeleteFileDeferred(entry.path().wstring(), L"", false) == ERROR_SUCCESS && all;
  }
  return matched && all ? 1 : 0;
}

int RemoveFolderTree(std::wstring_view folder, bool recursive) {
  if (folder.size() <= 3) return 0;
  std::wstring path(folder);
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  if (TypeOf(path) != fs::file_type::directory || PassesThroughLink(path)) return 0;
  bool contents = true;
  std::error_code error;
  if (!fs::is_empty(path, error)) contents = DeleteByPattern(path + L"/*.*", recursive) != 0;
  if (fs::remove(fs::path(path), error)) return contents ? 1 : 0;
  if (error.value() == EACCES || error.value() == EPERM || error.value() == ENOTEMPTY || error.value() == EBUSY) {
    return contents && DeleteFileDeferred(path, L"", false) == ERROR_SUCCESS ? 1 : 0;
  }
  return 0;
}

int ProcessPendingFileOperations() {
  const auto list = ReadPending();
  if (list.empty()) return 0;
  std::vector<PendingOperation> left;
  int done = 0;
  for (const auto& op : list) {
    const fs::path from(op.from);
    // An operation whose way passes a link, or that is no longer absolute,
    // is dropped: it could reach outside the folder it was made for.
    if (!Schedulable(op.from) || PassesThroughLink(from) ||
        (!op.to.empty() && (!Schedulable(op.to) || PassesThroughLink(fs::path(op.to))))) {
      continue;
    }
    std::error_code error;
    const auto type = TypeOf(from);
    if (type == fs::file_type::not_found) continue;
    if (op.to.empty()) {
      // A folder goes only once empty; its contents had entries of their own.
      fs::remove(from, error);
    } else {
      fs::rename(from, fs::path(op.to), error);
    }
    if (error) {
      left.push_back(op);
    } else {
      ++done;
    }
  }
  WritePending(left);
  return done;
}

}  // namespace resettool
