#include "platform/process/genuine_client_cache.h"

#include <string>

#include "platform/process/client_record.h"
#include "platform/process/genuine_process.h"
#include "platform/process/proc_text.h"
#include "platform/process/process_identity.h"
#include "platform/process/process_list.h"

namespace platform::process {
namespace {

// Whether `pid` is still the process that started at `startTime`: a record
// outlives a client that crashed, and its pid may go to another process.
bool StillTheProcess(std::uint32_t pid, std::uint64_t startTime) {
  std::string stat;
  return ReadProcFile(pid, "stat", &stat) && ParseStatStartTime(stat) == startTime;
}

}  // namespace

std::optional<bool> GenuineClientCache::Known(std::uint32_t pid, std::uint32_t uid) {
  if (uid == 0) return false;
  const std::shared_ptr<const ClientRecord> record = m_records.Read(uid);
  if (!record || record->pid != pid) return false;
  bool genuine = false;
  {
    std::lock_guard guard(m_lock);
    const auto judged = m_judged.find(uid);
    if (judged == m_judged.end() || judged->second.pid != pid || judged->second.startTime != record->startTime) {
      return std::nullopt;
    }
    genuine = judged->second.genuine;
  }
  // The verdict is the recorded process's: once it has ended, its pid
  // names nobody, never the next process under it. Read without the lock.
  return genuine && StillTheProcess(pid, record->startTime);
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
