#include "platform/process/process_credentials.h"

#include <string>

#include "platform/process/proc_text.h"
#include "platform/process/process_list.h"

namespace platform::process {
namespace {

// The audit session id of a process that has none.
constexpr std::uint32_t kNoAuditSession = 0xFFFFFFFFu;

}  // namespace

std::optional<SessionId> ReadProcessSession(std::uint32_t pid) {
  std::string stat;
  if (!ReadProcFile(pid, "stat", &stat)) return std::nullopt;
  auto fields = ParseStatFields(stat);
  if (!fields || fields->state == 'Z' || fields->state == 'X' || fields->state == 'x') return std::nullopt;
  std::string audit;
  if (ReadProcFile(pid, "sessionid", &audit)) {
    if (auto number = ParseDecimal(audit); number && *number != kNoAuditSession) {
      return SessionId{SessionId::Kind::kAudit, *number};
    }
  }
  return SessionId{SessionId::Kind::kUnix, fields->session};
}

std::optional<ProcessCredentials> ReadProcessCredentials(std::uint32_t pid) {
  std::string status;
  if (!ReadProcFile(pid, "status", &status)) return std::nullopt;
  auto ids = ParseStatusIds(status);
  if (!ids) return std::nullopt;
  auto session = ReadProcessSession(pid);
  if (!session) return std::nullopt;
  ProcessCredentials credentials;
  credentials.pid = pid;
  credentials.uid = ids->effectiveUid;
  credentials.gid = ids->effectiveGid;
  credentials.groups = std::move(ids->groups);
  credentials.session = *session;
  return credentials;
}

}  // namespace platform::process
