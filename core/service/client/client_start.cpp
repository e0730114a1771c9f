#include "core/service/client/client_start.h"

#include <system_error>

#include "platform/crypto/member_key.h"
#include "platform/filestore/group_folder.h"
#include "platform/folders/log_folder.h"
#include "platform/launch/user_spawn.h"
#include "platform/pipe/inherited_listener.h"
#include "platform/process/client_record.h"
#include "platform/process/process_identity.h"

namespace core::service {

std::unique_ptr<ClientStartKit> ClientStartKit::Make(std::uint32_t uid) {
  std::unique_ptr<ClientStartKit> kit(new ClientStartKit);
  kit->m_uid = uid;
  kit->m_listener = platform::pipe::BindListenerSocket(uid, &kit->m_listenerInode);
  if (!kit->m_listener) return nullptr;
  kit->m_keyReadEnd = platform::crypto::MemberKeyPipe(uid);
  if (!kit->m_keyReadEnd) return nullptr;
  return kit;
}

platform::launch::LaunchExtras ClientStartKit::Extras(const std::filesystem::path& program) {
  platform::launch::LaunchExtras extras;
  extras.descriptors = {m_listener.Get(), m_keyReadEnd.Get()};
  extras.environment = {std::string(platform::pipe::kListenerFdVariable) + "=3",
                        std::string(platform::crypto::kMemberKeyFdVariable) + "=4"};
  // The suite's group, for this program alone: the member's own processes
  // are not in it, so only her client reaches the shared logs.
  if (const auto suite = platform::filestore::GroupIdByName(platform::folders::kSuiteGroup)) {
    extras.extraGroups.push_back(*suite);
  }
  extras.guardUntilUndumpable = true;
  extras.beforeRun = [this, program](std::int32_t pid) { return Record(pid, program); };
  return extras;
}

bool ClientStartKit::Record(std::int32_t pid, const std::filesystem::path& program) {
  // Only the program may hold the listener from now on.
  m_listener.Reset();
  m_keyReadEnd.Reset();
  const std::optional<platform::process::ProcessHandle> handle =
      platform::process::ProcessHandle::Open(static_cast<std::uint32_t>(pid));
  if (!handle) return false;
  const std::optional<std::uint64_t> started = handle->StartTime();
  if (!started) return false;
  platform::process::ClientRecord record;
  record.pid = static_cast<std::uint32_t>(pid);
  record.startTime = *started;
  record.listenerInode = m_listenerInode;
  std::error_code error;
  record.program = std::filesystem::canonical(program, error);
  if (error) return false;
  return platform::process::WriteClientRecord(m_uid, record);
}

platform::launch::LaunchResult StartClientProgram(std::uint32_t uid, const std::filesystem::path& program,
                                                  const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& environment,
                                                  std::int32_t* pid) {
  const std::unique_ptr<ClientStartKit> kit = ClientStartKit::Make(uid);
  if (!kit) return platform::launch::LaunchResult::NotPermitted;
  const platform::launch::LaunchExtras extras = kit->Extras(program);
  platform::launch::SpawnRequest request;
  request.program = program;
  request.arguments = arguments;
  request.environment = environment;
  request.environment.insert(request.environment.end(), extras.environment.begin(), extras.environment.end());
  request.uid = uid;
  request.extraGroups = extras.extraGroups;
  request.descriptors = extras.descriptors;
  request.guardUntilUndumpable = extras.guardUntilUndumpable;
  request.beforeRun = extras.beforeRun;
  std::int32_t started = 0;
  const platform::launch::LaunchResult result = platform::launch::SpawnDetachedAsUser(request, &started);
  if (result != platform::launch::LaunchResult::Ok) return result;
  if (pid != nullptr) *pid = started;
  return result;
}

}  // namespace core::service
