#include "platform/session/console_session.h"

#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/folders/known_folders.h"
#include "platform/process/process_list.h"

namespace platform::session {
namespace fs = std::filesystem;
namespace {

// Frees what sd-login hands out.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using SdText = std::unique_ptr<char, FreeDeleter>;

std::string ActiveTerminal() {
  std::ifstream in(ActiveTerminalFile());
  std::string name;
  std::getline(in, name);
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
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

fs::path ActiveTerminalFile() { return folders::UnderRoot("/sys/class/tty/tty0/active"); }

std::optional<ConsoleSession> ConsoleSession::FindActive() {
  ConsoleSession session;
  session.m_source = EffectiveSessionSource();
  if (session.m_source == SessionSource::kLogind) {
    char* name = nullptr;
    uid_t uid = 0;
    if (::sd_seat_get_active("seat0", &name, &uid) < 0 || name == nullptr) return std::nullopt;
    SdText owned(name);
    session.m_id = name;
    session.m_uid = static_cast<std::uint32_t>(uid);
    return session;
  }

  auto record = ConsoleRecord();
  if (!record) return std::nullopt;
  auto key = process::ReadProcessSession(record->pid);
  if (!key) return std::nullopt;
  session.m_key = *key;
  session.m_id = (key->kind == process::SessionId::Kind::kAudit ? "audit-" : "unix-") + std::to_string(key->number);
  if (auto uid = UidOfUserName(record->user)) {
    session.m_uid = *uid;
  } else if (auto credentials = process::ReadProcessCredentials(record->pid)) {
    session.m_uid = credentials->uid;
  } else {
    return std::nullopt;
  }
  return session;
}

bool ConsoleSession::Contains(std::uint32_t pid) const {
  if (pid == 0) return false;
  if (m_source == SessionSource::kLogind) {
    char* name = nullptr;
    const int r = ::sd_pid_get_session(static_cast<pid_t>(pid), &name);
    if (r >= 0 && name != nullptr) {
      SdText owned(name);
      return m_id == name;
    }
    if (r != -ENODATA) return false;
    // Outside every session: a process of the user's own service manager
    // (the user unit of a desktop shell) belongs to the user's console.
    uid_t owner = 0;
    char* unit = nullptr;
    if (::sd_pid_get_owner_uid(static_cast<pid_t>(pid), &owner) < 0 || owner != m_uid) return false;
    if (::sd_pid_get_user_unit(static_cast<pid_t>(pid), &unit) < 0 || unit == nullptr) return false;
    SdText ownedUnit(unit);
    return true;
  }
  auto key = process::ReadProcessSession(pid);
  return key && *key == m_key;
}

}  // namespace platform::session
