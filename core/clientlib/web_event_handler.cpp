#include "core/clientlib/web_event_handler.h"

#include <cwchar>
#include <string_view>

#include "core/clientlib/request_senders.h"
#include "core/clientlib/service_monitor.h"
#include "core/service/debuglog/core_debug_log.h"
#include "common/loader/module_names.h"
#include "common/protocol/client_protocol.h"
#include "platform/folders/known_folders.h"
#include "platform/pipe/pipe_peer_check.h"
#include "platform/registry/reg_key.h"
#include "platform/text/codec.h"
#include "platform/pipe/pipe_name.h"
#include "platform/thread/current_thread.h"

namespace core::clientlib {

std::wstring ListenerPipeName() {
  return std::wstring(platform::pipe::kListenerPipePrefix) + CurrentProcessUserSid();
}

bool IsConfigToolRequest(const std::wstring& request) {
  std::wstring whole, id, body;
  if (!common::protocol::ExtractRequest(request, whole) || !common::protocol::SplitRequestId(whole, id, body)) {
    return false;
  }
  constexpr std::wstring_view kLogin = L"PX:adminwndlogin";
  return body == L"PX:adminwnd" || body == L"PX:nownd" || std::wstring_view(body).substr(0, kLogin.size()) == kLogin;
}

bool IsProgramReport(std::wstring_view request) {
  std::wstring_view id, body;
  return common::protocol::SplitRequestIdView(request, id, body) && body.starts_with(L"AR:");
}

std::filesystem::path InstalledConfigTool() {
  platform::registry::RegKey key;
  std::wstring folder;
  if (key.Open(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", KEY_QUERY_VALUE) != ERROR_SUCCESS ||
      key.QueryString(L"Dir", folder) != ERROR_SUCCESS) {
    return {};
  }
  folder.resize(std::wstring_view(folder.c_str()).size());
  if (folder.empty()) return {};
  return std::filesystem::path(platform::text::WideToUtf8(folder)) /
         platform::text::WideToUtf8(common::loader::PlatformFileName(L"lwsetup.exe"));
}

namespace {

// A buffer that held more than a URL's answer is not kept for the next one.
constexpr std::size_t kKeptBufferUse = 4096;

}  // namespace

CWebEventHandler::CWebEventHandler()
    : m_ownUid(platform::folders::CurrentUid()), m_ownPid(static_cast<std::int32_t>(platform::GetCurrentProcessId())) {}

CWebEventHandler::~CWebEventHandler() { Stop(); }

bool CWebEventHandler::StartListenerServer(const std::wstring& pipeName) {
  PipeServerOptions options;
  // The core writes its question as soon as it is connected; a loaded
  // machine gets time, and a silent peer holds up no one else.
  options.readDeadlineMs = 5000;
  options.log = [](std::wstring_view line) { service::CCoreDebugLog::CurrentOrDropping()->LogStatus(line); };
  options.handlerThreads = kListenerHandlerThreads;
  // The core carries its questions one after another on kept connections.
  options.keepConnections = true;
  return CreateCommunicationPipe(pipeName, *this, options);
}

void CWebEventHandler::StopListenerServer() {
  Stop();
  m_listener.store(nullptr);
}

bool CWebEventHandler::HandleRequest(const std::wstring& request, const platform::pipe::PeerCredentials& peer,
                                     std::wstring& answer) {
  answer.clear();
  if (!peer.valid || (peer.uid != 0 && peer.uid != m_ownUid)) {
    service::CCoreDebugLog::CurrentOrDropping()->LogStatus(
        L"Listener pipe: question refused from uid " + std::to_wstring(peer.uid) + L" (process " +
        std::to_wstring(peer.pid) + L")");
    return false;
  }
  if (peer.uid != 0 && peer.pid != m_ownPid &&
      !(IsConfigToolRequest(request) && platform::pipe::IsOwnUsersProgramPeer(peer, InstalledConfigTool()))) {
    service::CCoreDebugLog::CurrentOrDropping()->LogStatus(
        L"Listener pipe: question refused from process " + std::to_wstring(peer.pid) +
        L" of this user: only the configuration tool's requests are taken from it");
    return false;
  }
  // Every question of the core is a sign that it runs.
  RefreshCoreActivity();
  NrvBKWCore::IContentListener* listener = m_listener.load();
  if (listener == nullptr) return false;
  std::unique_ptr<wchar_t[]> buffer = TakeBuffer();
  // A listener that reports success without writing must not hand on the
  // answer to an earlier question.
  buffer[0] = L'\0';
  if (listener->InspectInbound(request.c_str(), buffer.get(), kAnswerBufferUnits) == 0) {
    // Bounded by the buffer even when the listener left out the terminator.
    answer.assign(buffer.get(), wcsnlen(buffer.get(), kAnswerBufferUnits));
  }
  GiveBack(std::move(buffer), answer.size());
  return false;
}

bool CWebEventHandler::AnswerUnread(const std::wstring& request) const { return IsProgramReport(request); }

std::unique_ptr<wchar_t[]> CWebEventHandler::TakeBuffer() {
  {
    std::lock_guard lock(m_buffersLock);
    if (!m_buffers.empty()) {
      std::unique_ptr<wchar_t[]> buffer = std::move(m_buffers.back());
      m_buffers.pop_back();
      return buffer;
    }
  }
  // Left uninitialised: only what an answer writes is ever touched.
  return std::unique_ptr<wchar_t[]>(new wchar_t[kAnswerBufferUnits]);
}

void CWebEventHandler::GiveBack(std::unique_ptr<wchar_t[]> buffer, std::size_t used) {
  if (used > kKeptBufferUse) return;
  std::lock_guard lock(m_buffersLock);
  if (m_buffers.size() < kListenerHandlerThreads) m_buffers.push_back(std::move(buffer));
}

}  // namespace core::clientlib
