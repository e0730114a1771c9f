#include "updater/update_caller.h"

#include <system_error>

#include "common/loader/module_names.h"
#include "platform/pipe/pipe_peer_check.h"
#include "platform/process/process_credentials.h"
#include "platform/process/process_list.h"
#include "platform/registry/reg_key.h"
#include "platform/session/logon_sessions.h"
#include "platform/text/codec.h"

namespace updater {

namespace {

constexpr const wchar_t* kSettingsKey = L"Software\\Brackwater\\Settings";
constexpr const wchar_t* kInstallDirValue = L"Dir";
constexpr const wchar_t* kClientProgramName = L"ksd.exe";

// Both paths with every link resolved; a path that cannot be resolved
// matches nothing.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  const auto first = std::filesystem::canonical(a, error);
  if (error) return false;
  const auto second = std::filesystem::canonical(b, error);
  return !error && first == second;
}

}  // namespace

const wchar_t* UpdateCallerName(UpdateCaller caller) {
  switch (caller) {
    case UpdateCaller::Root: return L"root";
    case UpdateCaller::InstalledClient: return L"the installed client";
    case UpdateCaller::NoPeer: return L"an unknown sender";
    case UpdateCaller::NotTheClient: return L"a program other than the installed client";
    case UpdateCaller::NotGenuine: return L"the client program, but not the genuine client";
    case UpdateCaller::NoLogonSession: return L"the client outside a logon session";
  }
  return L"?";
}

std::filesystem::path InstalledClientProgram() {
  platform::registry::RegKey key;
  std::wstring folder;
  if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY) != ERROR_SUCCESS ||
      key.QueryString(kInstallDirValue, folder) != ERROR_SUCCESS) {
    return {};
  }
  folder.resize(std::wstring_view(folder.c_str()).size());
  if (folder.empty()) return {};
  return std::filesystem::path(platform::text::WideToUtf8(folder)) /
         platform::text::WideToUtf8(common::loader::PlatformFileName(kClientProgramName));
}

UpdateCaller JudgeUpdateCaller(const platform::pipe::PeerCredentials& peer, const std::filesystem::path& client,
                               platform::process::GenuineVerdict* why) {
  if (!peer.valid || peer.pid <= 0) return UpdateCaller::NoPeer;
  if (peer.uid == 0) return UpdateCaller::Root;
  const auto pid = static_cast<std::uint32_t>(peer.pid);
  if (client.empty() || !SameFile(platform::process::ExecutablePath(pid), client)) return UpdateCaller::NotTheClient;
  // Read after the executable: a process that ended and whose pid was taken
  // by another since is caught by the user or the session.
  const auto credentials = platform::process::ReadProcessCredentials(pid);
  if (!credentials || credentials->uid != peer.uid) return UpdateCaller::NotTheClient;
  // The core starts the client outside the user's own sessions: the user is
  // asked to be logged on, not the process.
  if (!platform::session::IsUserLoggedOn(peer.uid)) return UpdateCaller::NoLogonSession;
  // Last, as it reads every process's descriptors.
  const platform::process::GenuineVerdict verdict = platform::pipe::JudgeClientPeer(peer);
  if (verdict != platform::process::GenuineVerdict::kGenuine) {
    if (why != nullptr) *why = verdict;
    return UpdateCaller::NotGenuine;
  }
  return UpdateCaller::InstalledClient;
}

}  // namespace updater
