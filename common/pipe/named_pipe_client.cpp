#include "common/pipe/named_pipe_client.h"

#include <algorithm>
#include <utility>

#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_name.h"
#include "platform/pipe/pipe_result.h"

namespace {

constexpr LONG kNoTimeout = -1;
constexpr wchar_t kThreadStartFailure[] = L"Failed to create CNamedPipeClient Thread";

}  // namespace

class CNamedPipeClient::ActiveIo {
 public:
  ActiveIo(CNamedPipeClient& client, platform::Event& cancel) : client_(client), cancel_(cancel) {
    std::lock_guard lock(client_.m_ioLock);
    if (client_.m_ioStopping) cancel_.Set();
    client_.m_activeIo.push_back(&cancel_);
  }
  ~ActiveIo() {
    std::lock_guard lock(client_.m_ioLock);
    auto& active = client_.m_activeIo;
    active.erase(std::find(active.begin(), active.end(), &cancel_));
  }
  ActiveIo(const ActiveIo&) = delete;
  ActiveIo& operator=(const ActiveIo&) = delete;

 private:
  CNamedPipeClient& client_;
  platform::Event& cancel_;
};

CNamedPipeClient::CNamedPipeClient(std::wstring_view pipeName)
    : CMegaThreadWin32(kNoTimeout), m_strPipePath(std::wstring(platform::pipe::kPipePathPrefix) + std::wstring(pipeName)) {}

CNamedPipeClient::~CNamedPipeClient() = default;

bool CNamedPipeClient::Start() {
  if (StartWin32Thread()) return true;
  m_strLastError = kThreadStartFailure;
  return false;
}

void CNamedPipeClient::Stop() {
  m_queue.Clear();
  {
    std::lock_guard lock(m_ioLock);
    // Stays set: a request queued by a late caller must not block the
    // worker's way out either.
    m_ioStopping = true;
    for (platform::Event* cancel : m_activeIo) cancel->Set();
  }
  CMegaThreadWin32::Stop();
  // What late callers queued while the worker was ending will never be
  // served; wake them now rather than after their whole wait.
  m_queue.Clear();
}

PipeClientStatus CNamedPipeClient::Send(std::wstring_view request) {
  std::wstring ignored;
  return Query(request, ignored);
}

PipeClientStatus CNamedPipeClient::Query(std::wstring_view request, std::wstring& reply) {
  // Shared with the queue and the worker, so giving up below cannot free a
  // record the worker still runs.
  const PipeClientQueryPtr query = m_queue.Enqueue(std::wstring(request), true);
  const bool done = RequestWorkAndWaitFor(query->DoneEvent(), m_queryWaitMs.load());
  const PipeClientStatus status = query->Status();
  if (status == PipeClientStatus_Pending || status == PipeClientStatus_NoProcessed) {
    // The worker is stuck on this request or one before it: free it for
    // the callers behind us.
    if (!done) CancelPendingIo();
    return PipeClientStatus_NoProcessed;
  }
  reply = query->Response();
  return status;
}

PipeClientQueryPtr CNamedPipeClient::QueryAsync(LONGLONG connectionId, std::wstring_view caller,
                                                std::wstring_view request, bool keep) {
  PipeClientQueryPtr query =
      m_queue.EnqueueForConnection(connectionId, std::wstring(caller), std::wstring(request), keep);
  RequestWork();
  return query;
}

bool CNamedPipeClient::DoWork() {
  while (!m_queue.IsEmpty() && !IsStopRequested()) {
    const PipeClientQueryPtr query = m_queue.PopFront();
    if (!query) break;
    query->SetStatus(PipeClientStatus_Pending);
    ProcessQuery(*query);
    query->DoneEvent().Set();
  }
  return true;
}

PipeClientStatus CNamedPipeClient::ProcessQuery(CPipeClientQuery& query) {
  query.SetStatus(PipeClientStatus_Pending);
  std::wstring reply;
  const PipeClientStatus status = Transact(query.Request(), reply);
  // The reply first: a reader that sees the final status finds it whole.
  query.SetResponse(std::move(reply));
  query.SetStatus(status);
  return status;
}

PipeClientStatus CNamedPipeClient::Transact(std::wstring_view request, std::wstring& reply) {
  using platform::pipe::PipeResult;
  reply.clear();
  if (request.empty()) return PipeClientStatus_InvalidRequest;

  platform::Event cancel;
  ActiveIo active(*this, cancel);

  // As WaitNamedPipe: a pipe that is not there fails at once; only a server
  // that is there but busy is waited for.
  platform::pipe::PipeConnection connection;
  platform::pipe::ConnectOptions options;
  options.waitMs = 0;
  options.cancel = &cancel;
  PipeResult result = platform::pipe::ConnectPipe(m_strPipePath, connection, options);
  if (result == PipeResult::Busy) {
    options.waitMs = m_pipeWaitMs.load();
    result = platform::pipe::ConnectPipe(m_strPipePath, connection, options);
  }
  if (result != PipeResult::Ok) return PipeClientStatus_NoSend;

  // No limit of its own on either direction: the waiting caller's time-out
  // cancels, and Stop does.
  if (connection.SendText(request, INFINITE, &cancel) != PipeResult::Ok) return PipeClientStatus_NoSend;
  if (connection.ReceiveText(reply, INFINITE, &cancel) != PipeResult::Ok || reply.empty()) {
    reply.clear();
    return PipeClientStatus_NoReceive;
  }
  return PipeClientStatus_Success;
}

void CNamedPipeClient::CancelPendingIo() {
  std::lock_guard lock(m_ioLock);
  for (platform::Event* cancel : m_activeIo) cancel->Set();
}

void CNamedPipeClient::SetTimeLimits(DWORD queryWaitMs, DWORD pipeWaitMs) {
  m_queryWaitMs.store(queryWaitMs);
  m_pipeWaitMs.store(pipeWaitMs);
}
