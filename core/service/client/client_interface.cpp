#include "core/service/client/client_interface.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "common/loader/module_names.h"
#include "common/text/conversions.h"
#include "core/service/client/client_settings.h"
#include "core/service/client/client_start.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_accounts.h"
#include "core/service/helpers/core_settings.h"
#include "platform/base/blocking_check.h"
#include "platform/launch/desktop_launch.h"
#include "platform/pipe/pipe_peer_check.h"
#include "platform/process/client_record.h"
#include "platform/process/genuine_process.h"
#include "platform/registry/key_handle.h"
#include "platform/registry/reg_key.h"
#include "platform/text/codec.h"

namespace core::service {
namespace {

// The platform's desktop shell, which stands for the user's desktop session.
constexpr wchar_t kDesktopShell[] = L"explorer.exe";

std::int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::wstring ClientProgramPath(std::wstring_view folder, std::wstring_view exeName) {
  std::wstring path(folder);
  path += L'/';
  path += common::loader::PlatformFileName(exeName);
  return path;
}

CClientInterface::CClientInterface(std::wstring_view userSid, std::shared_ptr<IClientTransport> transport)
    : m_strUserSid(userSid), m_transport(std::move(transport)), m_stateRecheckMs(ReadClientStateRecheckSetting()) {
  if (!m_transport) {
    CListenerPipeTransport::Program& program = *this;
    auto pipe = std::make_shared<CListenerPipeTransport>(std::wstring(kListenerPipePrefix) + m_strUserSid, program);
    m_pipe = pipe.get();
    m_transport = std::move(pipe);
  }
}

// Stopped here already: the pipe's worker may still call on this object.
CClientInterface::~CClientInterface() { m_transport->Stop(); }

bool CClientInterface::Start() { return m_transport->Start(); }

void CClientInterface::Stop() { m_transport->Stop(); }

bool CClientInterface::WaitQuiet(DWORD timeoutMs) { return m_transport->WaitQuiet(timeoutMs); }

void CClientInterface::SetTimeLimits(DWORD queryWaitMs, DWORD pipeWaitMs) {
  if (m_pipe != nullptr) m_pipe->SetTimeLimits(queryWaitMs, pipeWaitMs);
}

void CClientInterface::SetClientState(std::int32_t state) {
  m_autoLoginState.store(AutoLogin_NotAsked);
  StoreClientState(state == 0 ? ClientState_Unknown : state);
}

void CClientInterface::StoreClientState(std::int32_t state) {
  // The time first: a reader that sees the new state never pairs it with
  // an older time (it may pair the old state with the new time, which only
  // trusts that one a little longer).
  m_stateKeptAtMs.store(SteadyNowMs());
  m_clientState.store(state);
}

std::int32_t CClientInterface::CachedClientState() const {
  const std::int32_t state = m_clientState.load();
  if (state != ClientState_LoggedOut && state != ClientState_LoginWindow) return state;
  // Nothing tells the core when the user logs in at the client unless the
  // client reports it; a state that keeps the user out is asked again now
  // and then rather than trusted until the service restarts.
  const std::int64_t age = SteadyNowMs() - m_stateKeptAtMs.load();
  return age >= static_cast<std::int64_t>(m_stateRecheckMs.load()) ? ClientState_Unknown : state;
}

void CClientInterface::QueryClient(ClientQuestions questions, AskedFrom from) {
  // Also with a transport that answers at once: the client's real answer
  // can take up to the query wait.
  if (from.waits) platform::AssertMayBlock("waited client question");
  m_transport->Ask(std::move(questions), from);
}

PipeClientQueryPtr CClientInterface::QueryClientAsync(LONGLONG connectionId, std::wstring_view caller,
                                                      std::wstring_view request) {
  return m_transport->Queue(connectionId, caller, request);
}

bool CClientInterface::MakeSureRunning() {
  std::lock_guard guard(m_lock);
  return EnsureClientRunningLocked();
}

void CClientInterface::ForgetRunning() {
  std::lock_guard guard(m_lock);
  m_bClientRunning = false;
}

bool CClientInterface::Running() {
  std::lock_guard guard(m_lock);
  return m_bClientRunning;
}

bool CClientInterface::EnsureClientRunning() { return m_transport->EnsureClientRunning(); }

bool CClientInterface::EnsureClientRunningLocked() {
  if (m_bClientRunning) return true;
  const std::wstring folder = ClientDirLocked();
  const std::wstring name = ClientExeNameLocked(folder);
  const std::optional<std::uint32_t> uid = platform::registry::UidFromSid(m_strUserSid);
  // No client program installed, or root's own pipe: nothing is started, and
  // the pipe alone decides. Its server must be root's own, or a client that
  // the suite started for the user some other way (a tool) and is found
  // genuine now.
  if (name.empty() || (uid && *uid == 0)) {
    if (uid && *uid != 0) platform::pipe::VerifyListenerServer(*uid);
    m_bClientRunning = true;
    return true;
  }
  if (!uid) return false;
  for (int round = 0; round < kStartRounds; ++round) {
    const platform::process::GenuineVerdict verdict = platform::pipe::VerifyListenerServer(*uid);
    if (verdict == platform::process::GenuineVerdict::kGenuine) {
      m_bClientRunning = true;
      return true;
    }
    if (verdict != platform::process::GenuineVerdict::kNotStartedBySuite &&
        verdict != platform::process::GenuineVerdict::kGone) {
      // The client the core started is no longer one to trust (traced, a
      // library of the user's own in it, its socket shared): it goes, and a
      // fresh one is started; meanwhile nothing is asked of it.
      CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(
          L"CClientInterface::EnsureClientRunning() - client ended",
          m_strUserSid + L" " + common::text::AnsiToWide(platform::process::GenuineVerdictName(verdict)));
      platform::process::EndRecordedClient(*uid);
    }
    LaunchClient(ClientProgramPath(folder, name));
  }
  return false;
}

bool CClientInterface::RestartClient(const std::function<bool()>& stopping) {
  const std::optional<std::uint32_t> uid = platform::registry::UidFromSid(m_strUserSid);
  if (m_pipe == nullptr || !uid || *uid == 0) return false;
  {
    std::lock_guard guard(m_lock);
    m_bClientRunning.store(false);
    platform::pipe::ForgetListenerServer(*uid);
    platform::process::EndRecordedClient(*uid, kEndGrace);
  }
  // A start refused for coming too soon after the last is tried again.
  const auto until = std::chrono::steady_clock::now() + kRestartLimit;
  while (!EnsureClientRunning()) {
    if (std::chrono::steady_clock::now() >= until || (stopping && stopping())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return true;
}

void CClientInterface::SetClientPath(std::wstring_view fullPath) {
  const std::size_t slash = fullPath.find_last_of(L"/\\");
  if (slash == std::wstring_view::npos) return;
  std::lock_guard guard(m_lock);
  m_strClientDir.assign(fullPath.substr(0, slash + 1));
  m_strClientExeName.assign(fullPath.substr(slash + 1));
}

std::wstring CClientInterface::GetClientDir() {
  std::lock_guard guard(m_lock);
  return ClientDirLocked();
}

std::wstring CClientInterface::ClientDirLocked() {
  if (!m_strClientDir.empty()) return m_strClientDir;
  platform::registry::RegKey key;
  std::wstring value;
  if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS &&
      key.QueryString(L"Dir", value) == ERROR_SUCCESS) {
    value.resize(std::wstring_view(value.c_str()).size());
    m_strClientDir = value;
  }
  return m_strClientDir;
}

std::wstring CClientInterface::GetClientExeName(std::wstring_view folder) {
  std::lock_guard guard(m_lock);
  return ClientExeNameLocked(folder);
}

std::wstring CClientInterface::ClientExeNameLocked(std::wstring_view folder) {
  if (!m_strClientExeName.empty()) return m_strClientExeName;
  for (const ClientProgram& program : kClientPrograms) {
    if (FileExists(ClientProgramPath(folder, program.name))) {
      m_strClientExeName = program.name;
      break;
    }
  }
  return m_strClientExeName;
}

int CClientInterface::GetClientKind(std::wstring_view folder) {
  const std::wstring name = GetClientExeName(folder);
  for (const ClientProgram& program : kClientPrograms) {
    // A path given by the client itself names the file as this system does.
    if (name == program.name || name == common::loader::PlatformFileName(program.name)) return program.kind;
  }
  return ClientKind_None;
}

bool CClientInterface::LaunchClient(std::wstring_view fullPath) {
  const TokenPtr desktop = FindProcessTokenForUser(kDesktopShell, m_strUserSid);
  if (!desktop) {
    // Logged on at a text console or over ssh only, or not at all: no
    // desktop to start her client in.
    if (const auto uid = platform::registry::UidFromSid(m_strUserSid)) m_noDesktop.Report(*uid, m_strUserSid);
    return false;
  }
  m_noDesktop.Clear();
  const std::filesystem::path program(common::text::WideToUtf8(fullPath));
  const std::unique_ptr<ClientStartKit> kit = ClientStartKit::Make(desktop->uid());
  if (!kit) {
    CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(L"CClientInterface::LaunchClient() - client not started",
                                                        std::wstring(fullPath) + L" no listener or member key");
    return false;
  }
  const platform::launch::LaunchResult result =
      platform::launch::LaunchInUserDesktop(*desktop, program, nullptr, kit->Extras(program));
  if (result == platform::launch::LaunchResult::Ok) return true;
  if (result != platform::launch::LaunchResult::Throttled) {
    CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(
        L"CClientInterface::LaunchClient() - client not started",
        std::wstring(fullPath) + L" " + common::text::AnsiToWide(platform::launch::LaunchResultName(result)));
  }
  return false;
}

}  // namespace core::service
