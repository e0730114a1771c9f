#include "platform/session/logon_sessions.h"

#include <systemd/sd-login.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <set>

#include "platform/folders/known_folders.h"
#include "platform/process/process_credentials.h"
#include "platform/process/process_list.h"
#include "platform/session/login_records.h"
#include "platform/session/session_source.h"

namespace platform::session {
namespace {

constexpr std::uint32_t kNoAuditBit = 0x80000000u;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using SdText = std::unique_ptr<char, FreeDeleter>;

DWORD Win32FromErrno(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

// An sd-login text property; empty when the session has none.
template <typename Getter>
std::string SdProperty(Getter getter, const char* session) {
  char* value = nullptr;
  if (getter(session, &value) < 0 || value == nullptr) return {};
  SdText owned(value);
  return std::string(value);
}

std::uint32_t NumberOfLogindSession(const std::string& id) {
  std::size_t digits = 0;
  while (digits < id.size() && (id[digits] < '0' || id[digits] > '9')) ++digits;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(id.data() + digits, id.data() + id.size(), number);
  if (error != std::errc() || end != id.data() + id.size()) return 0;
  return digits == 0 ? number : (number | kNoAuditBit);
}

DWORD ListLogindSessions(std::vector<LogonSession>* sessions) {
  char** names = nullptr;
  const int count = ::sd_get_sessions(&names);
  if (count < 0) return Win32FromErrno(-count);
  for (int i = 0; names != nullptr && i < count; ++i) {
    SdText name(names[i]);
    uid_t uid = 0;
    if (::sd_session_get_uid(name.get(), &uid) < 0) continue;  // ended meanwhile
    // The user has logged out; only processes she left running (logind's
    // KillUserProcesses=no) keep the session until they end.
    if (SdProperty(::sd_session_get_state, name.get()) == "closing") continue;
    LogonSession session;
    session.id = name.get();
    session.number = NumberOfLogindSession(session.id);
    session.uid = static_cast<std::uint32_t>(uid);
    session.user = folders::UserName(session.uid);
    session.interactive = SdProperty(::sd_session_get_class, name.get()) == "user";
    session.remote = ::sd_session_is_remote(name.get()) > 0;
    session.seat = SdProperty(::sd_session_get_seat, name.get());
    session.tty = SdProperty(::sd_session_get_tty, name.get());
    sessions->push_back(std::move(session));
  }
  std::free(names);
  return ERROR_SUCCESS;
}

void ListRecordSessions(std::vector<LogonSession>* sessions) {
  std::set<std::string> seen;
  for (const LoginRecord& record : ReadLoginRecords()) {
    // A record outlives its login when the login did not end cleanly.
    if (!process::IsProcessAlive(record.pid)) continue;
    const auto key = process::ReadProcessSession(record.pid);
    if (!key) continue;
    LogonSession session;
    session.id = (key->kind == process::SessionId::Kind::kAudit ? "audit-" : "unix-") + std::to_string(key->number);
    if (seen.count(session.id) != 0) continue;
    session.number = key->number;
    if (auto uid = UidOfUserName(record.user)) {
      session.uid = *uid;
    } else if (auto credentials = process::ReadProcessCredentials(record.pid)) {
      session.uid = credentials->uid;
    } else {
      continue;
    }
    seen.insert(session.id);
    session.user = folders::UserName(session.uid);
    if (session.user.empty()) session.user = record.user;
    session.interactive = true;
    session.tty = record.line;
    sessions->push_back(std::move(session));
  }
}

}  // namespace

DWORD ListLogonSessions(std::vector<LogonSession>* sessions) {
  sessions->clear();
  if (EffectiveSessionSource() == SessionSource::kLogind) {
    const DWORD status = ListLogindSessions(sessions);
    if (status != ERROR_SUCCESS) sessions->clear();
    return status;
  }
  ListRecordSessions(sessions);
  return ERROR_SUCCESS;
}

bool IsInteractiveLogonSession(std::uint32_t uid, std::uint32_t sessionNumber) {
  std::vector<LogonSession> sessions;
  if (ListLogonSessions(&sessions) != ERROR_SUCCESS) return false;
  for (const auto& session : sessions) {
    if (session.interactive && session.uid == uid && session.number == sessionNumber) return true;
  }
  return false;
}

bool IsUserLoggedOn(std::uint32_t uid) {
  std::vector<LogonSession> sessions;
  if (ListLogonSessions(&sessions) != ERROR_SUCCESS) return false;
  for (const auto& session : sessions) {
    if (session.interactive && session.uid == uid) return true;
  }
  return false;
}

}  // namespace platform::session
