#include "core/clientlib/web_event_handler.h"

#include <cwchar>

#include "core/clientlib/request_senders.h"
#include "core/clientlib/service_monitor.h"
#include "core/service/debuglog/core_debug_log.h"
#include "platform/folders/known_folders.h"
#include "platform/pipe/pipe_name.h"

namespace core::clientlib {

std::wstring ListenerPipeName() {
  return std::wstring(platform::pipe::kListenerPipePrefix) + CurrentProcessUserSid();
}

CWebEventHandler::CWebEventHandler()
    : m_answer(kAnswerBufferUnits, L'\0'), m_ownUid(platform::folders::CurrentUid()) {}

CWebEventHandler::~CWebEventHandler() { Stop(); }

bool CWebEventHandler::StartListenerServer(const std::wstring& pipeName) {
  PipeServerOptions options;
  // The core writes its question as soon as it is connected; a loaded
  // machine gets time, and a silent peer holds up no one else.
  options.readDeadlineMs = 5000;
  options.log = [](std::wstring_view line) { service::CCoreDebugLog::CurrentOrDropping()->LogStatus(line); };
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
  // Every question of the core is a sign that it runs.
  RefreshCoreActivity();
  NrvBKWCore::IContentListener* listener = m_listener.load();
  if (listener == nullptr) return false;
  // A listener that reports success without writing must not hand on the
  // answer to an earlier question.
  m_answer[0] = L'\0';
  if (listener->InspectInbound(request.c_str(), m_answer.data(), kAnswerBufferUnits) == 0) {
    // Bounded by the buffer even when the listener left out the terminator.
    answer.assign(m_answer.data(), wcsnlen(m_answer.data(), kAnswerBufferUnits));
  }
  return false;
}

}  // namespace core::clientlib
