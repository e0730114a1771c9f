#include "platform/session/login_records.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/base/close_reporting.h"
#include "platform/base/unique_fd.h"
#include "platform/folders/known_folders.h"

namespace platform::session {
namespace fs = std::filesystem;
namespace {

// getutxent and utmpxname work on one hidden cursor per process.
std::mutex g_loginRecordsLock;

std::string FixedText(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

// The record's fixed text fields need no terminator when full.
void CopyField(char* field, std::size_t size, const std::string& text) {
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

}  // namespace

fs::path LoginRecordsFile() { return folders::UnderRoot(_PATH_UTMPX); }

std::vector<LoginRecord> ReadLoginRecords() {
  std::vector<LoginRecord> records;
  const std::string file = LoginRecordsFile().string();
  std::lock_guard guard(g_loginRecordsLock);
  if (::utmpxname(file.c_str()) != 0) return records;
  ::setutxent();
  while (const utmpx* entry = ::getutxent()) {
    if (entry->ut_type != USER_PROCESS || entry->ut_pid <= 0) continue;
    records.push_back(LoginRecord{FixedText(entry->ut_user, sizeof entry->ut_user),
                                  FixedText(entry->ut_line, sizeof entry->ut_line),
                                  static_cast<std::uint32_t>(entry->ut_pid)});
  }
  ::endutxent();
  ::utmpxname(_PATH_UTMPX);
  return records;
}

bool WriteLoginRecords(const fs::path& file, const std::vector<LoginRecord>& records) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  bool ok = true;
  for (const LoginRecord& record : records) {
    utmpx entry{};
    entry.ut_type = USER_PROCESS;
    entry.ut_pid = static_cast<pid_t>(record.pid);
    CopyField(entry.ut_user, sizeof entry.ut_user, record.user);
    CopyField(entry.ut_line, sizeof entry.ut_line, record.line);
    CopyField(entry.ut_id, sizeof entry.ut_id,
              record.line.size() > 4 ? record.line.substr(record.line.size() - 4) : record.line);
    if (::write(fd.Get(), &entry, sizeof entry) != static_cast<ssize_t>(sizeof entry)) ok = false;
  }
  if (!CloseReporting(fd)) ok = false;
  return ok;
}

std::optional<std::uint32_t> UidOfUserName(const std::string& user) {
  if (user.empty()) return std::nullopt;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(pw.pw_uid);
}

}  // namespace platform::session
