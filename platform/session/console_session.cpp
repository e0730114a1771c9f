#include "platform/session/console_session.h"

#include <fcntl.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/folders/known_folders.h"
#include "platform/process/process_list.h"

namespace platform::session {
namespace fs = std::filesystem;
namespace {

std::atomic<SessionSource> g_source{SessionSource::kAutomatic};

// getutxent and utmpxname work on one hidden cursor per process.
std::mutex g_loginRecordsLock;

// Frees what sd-login hands out.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using SdText = std::unique_ptr<char, FreeDeleter>;

bool LogindRuns() { return ::access("/run/systemd/seats/", F_OK) == 0; }

SessionSource EffectiveSource() {
  const SessionSource source = g_source.load();
  if (source != SessionSource::kAutomatic) return source;
  return LogindRuns() ? SessionSource::kLogind : SessionSource::kLoginRecords;
}

std::string FixedText(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

// The record's fixed text fields need no terminator when full.
void CopyField(char* field, std::size_t size, const std::string& text) {
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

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

std::string ActiveTerminal() {
  std::ifstream in(ActiveTerminalFile());
  std::string name;
  std::getline(in, name);
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

std::optional<std::uint32_t> UidOfUser(const std::string& user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(pw.pw_uid);
}

// The console's login record: the active terminal's, else a local X
// display's, else the system console's; each only while its process lives.
std::optional<LoginRecord> ConsoleRecord() {
  const std::vector<LoginRecord> records = ReadLoginRecords();
  const std::string terminal = ActiveTerminal();
  using Test = bool (*)(const LoginRecord&, const std::string&);
  const Test tests[] = {
      [](const LoginRecord& r, const std::string& t) { return !t.empty() && r.line == t; },
      [](const LoginRecord& r, const std::string&) { return r.line.size() > 1 && r.line[0] == ':'; },
      [](const LoginRecord& r, const std::string&) { return r.line == "console"; },
  };
  for (Test test : tests) {
    for (const LoginRecord& record : records) {
      if (test(record, terminal) && process::IsProcessAlive(record.pid)) return record;
    }
  }
  return std::nullopt;
}

}  // namespace

fs::path LoginRecordsFile() { return folders::UnderRoot(_PATH_UTMPX); }

fs::path ActiveTerminalFile() { return folders::UnderRoot("/sys/class/tty/tty0/active"); }

void SetSessionSourceForTesting(SessionSource source) { g_source.store(source); }

std::optional<ConsoleSession> ConsoleSession::FindActive() {
  ConsoleSession session;
  session.source_ = EffectiveSource();
  if (session.source_ == SessionSource::kLogind) {
    char* name = nullptr;
    uid_t uid = 0;
    if (::sd_seat_get_active("seat0", &name, &uid) < 0 || name == nullptr) return std::nullopt;
    SdText owned(name);
    session.id_ = name;
    session.uid_ = static_cast<std::uint32_t>(uid);
    return session;
  }

  auto record = ConsoleRecord();
  if (!record) return std::nullopt;
  auto key = process::ReadProcessSession(record->pid);
  if (!key) return std::nullopt;
  session.key_ = *key;
  session.id_ = (key->kind == process::SessionId::Kind::kAudit ? "audit-" : "unix-") + std::to_string(key->number);
  if (auto uid = UidOfUser(record->user)) {
    session.uid_ = *uid;
  } else if (auto credentials = process::ReadProcessCredentials(record->pid)) {
    session.uid_ = credentials->uid;
  } else {
    return std::nullopt;
  }
  return session;
}

bool ConsoleSession::Contains(std::uint32_t pid) const {
  if (pid == 0) return false;
  if (source_ == SessionSource::kLogind) {
    char* name = nullptr;
    const int r = ::sd_pid_get_session(static_cast<pid_t>(pid), &name);
    if (r >= 0 && name != nullptr) {
      SdText owned(name);
      return id_ == name;
    }
    if (r != -ENODATA) return false;
    // Outside every session: a process of the user's own service manager
    // (the user unit of a desktop shell) belongs to the user's console.
    uid_t owner = 0;
    char* unit = nullptr;
    if (::sd_pid_get_owner_uid(static_cast<pid_t>(pid), &owner) < 0 || owner != uid_) return false;
    if (::sd_pid_get_user_unit(static_cast<pid_t>(pid), &unit) < 0 || unit == nullptr) return false;
    SdText ownedUnit(unit);
    return true;
  }
  auto key = process::ReadProcessSession(pid);
  return key && *key == key_;
}

bool WriteLoginRecords(const fs::path& file, const std::vector<LoginRecord>& records) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (const LoginRecord& record : records) {
    utmpx entry{};
    entry.ut_type = USER_PROCESS;
    entry.ut_pid = static_cast<pid_t>(record.pid);
    CopyField(entry.ut_user, sizeof entry.ut_user, record.user);
    CopyField(entry.ut_line, sizeof entry.ut_line, record.line);
    CopyField(entry.ut_id, sizeof entry.ut_id,
              record.line.size() > 4 ? record.line.substr(record.line.size() - 4) : record.line);
    if (::write(fd, &entry, sizeof entry) != static_cast<ssize_t>(sizeof entry)) ok = false;
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace platform::session
