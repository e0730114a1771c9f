#include "platform/process/genuine_client_cache.h"

#include "platform/process/client_record.h"
#include "platform/process/genuine_process.h"
#include "platform/process/process_identity.h"

namespace platform::process {

std::optional<bool> GenuineClientCache::Known(std::uint32_t pid, std::uint32_t uid) {
  if (uid == 0) return false;
  const std::shared_ptr<const ClientRecord> record = m_records.Read(uid);
  if (!record || record->pid != pid) return false;
  std::lock_guard guard(m_lock);
  const auto judged = m_judged.find(uid);
  if (judged != m_judged.end() && judged->second.pid == pid && judged->second.startTime == record->startTime) {
    return judged->second.genuine;
  }
  return std::nullopt;
}

bool GenuineClientCache::Judge(std::uint32_t pid, std::uint32_t uid) {
  if (const std::optional<bool> known = Known(pid, uid)) return *known;
  const std::shared_ptr<const ClientRecord> record = m_records.Read(uid);
  if (!record || record->pid != pid) return false;
  bool genuine = false;
  if (const std::optional<ProcessHandle> handle = ProcessHandle::Open(pid)) {
    GenuineRequirements requirements;
    requirements.uid = uid;
    requirements.program = record->program;
    requirements.startTime = record->startTime;
    genuine = CheckGenuineProcess(*handle, requirements) == GenuineVerdict::kGenuine;
  }
  std::lock_guard guard(m_lock);
  m_judged[uid] = Judged{pid, record->startTime, genuine};
  return genuine;
}

}  // namespace platform::process
