#include "core/service/requests/service_interface.h"

#include <mutex>
#include <utility>

#include "core/service/debuglog/core_debug_log.h"

namespace core::service {
namespace {

std::mutex g_instanceLock;
std::unique_ptr<CServiceInterface> g_instance;

void LogInterfaceStatus(std::wstring_view text) { CCoreDebugLog::CurrentOrDropping()->LogStatus(text); }

}  // namespace

CServiceInterface::CServiceInterface(RequestDispatchParts parts)
    : m_dispatcher(std::move(parts)),
      m_clientWork(CClientWorkQueue::kMaxWaitingPerUser, [](std::wstring_view line) { LogInterfaceStatus(line); }) {}

CServiceInterface::~CServiceInterface() {
  CNamedPipeServer::Stop();
  m_clientWork.Stop();
}

bool CServiceInterface::Start(RequestDispatchParts parts, const PipeServerOptions& options) {
  std::lock_guard guard(g_instanceLock);
  if (g_instance) return false;
  auto server = std::make_unique<CServiceInterface>(std::move(parts));
  PipeServerOptions withLog = options;
  if (!withLog.log) withLog.log = [](std::wstring_view line) { LogInterfaceStatus(line); };
  if (!CreateCommunicationPipe(kRequestPipeName, *server, withLog)) {
    CCoreDebugLog::CurrentOrDropping()->LogError(L"CreateCommunicationPipe - failed",
                                                 static_cast<DWORD>(server->LastResult()));
    return false;
  }
  LogInterfaceStatus(L"CServiceInterface::Start: Starting service Interface");
  g_instance = std::move(server);
  return true;
}

bool CServiceInterface::Stop() {
  std::unique_ptr<CServiceInterface> server;
  {
    std::lock_guard guard(g_instanceLock);
    server = std::move(g_instance);
  }
  if (!server) return false;
  LogInterfaceStatus(L"CServiceInterface::Stop: Stopping service Interface");
  server->CNamedPipeServer::Stop();
  server->m_clientWork.Stop();
  return true;
}

CServiceInterface* CServiceInterface::GetInstance() {
  std::lock_guard guard(g_instanceLock);
  return g_instance.get();
}

bool CServiceInterface::HandleRequest(const std::wstring& request, const platform::pipe::PeerCredentials& peer,
                                      std::wstring& answer) {
  LogInterfaceStatus(L"CServiceInterface::HandleRequest: Request=" + request);
  answer = m_dispatcher.Dispatch(request, peer);
  LogInterfaceStatus(L"CServiceInterface::HandleRequest: Response=" + answer);
  return false;
}

bool CServiceInterface::TakeRequest(const std::wstring& request, CPipeReply reply) {
  LogInterfaceStatus(L"CServiceInterface::HandleRequest: Request=" + request);
  ClientWork work;
  const std::wstring answer = m_dispatcher.Dispatch(request, reply.Peer(), &work);
  if (!work.run) {
    LogInterfaceStatus(L"CServiceInterface::HandleRequest: Response=" + answer);
    reply.Answer(answer);
    return false;
  }
  m_clientWork.Submit(work.user, work.kind,
                      [run = std::move(work.run)] {
                        std::wstring later = run();
                        LogInterfaceStatus(L"CServiceInterface::HandleRequest: Response=" + later);
                        return later;
                      },
                      std::move(reply));
  return false;
}

}  // namespace core::service
