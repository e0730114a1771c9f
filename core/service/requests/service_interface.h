// CServiceInterface: the core's request pipe "BKWCore_Filter". A named-pipe
// server (common/pipeserver) whose handler parses each request and carries
// it out through CRequestDispatcher, with the sender's kernel-checked
// credentials. One exists while the service runs, between Start and Stop.
//
// Work that asks a user's client (RefreshUserData) never runs on the
// server's thread: it goes to that user's worker (client_work_queue.h),
// which answers the request when the work is done, so one user's slow or
// silent client holds up nobody else's request, with a bound on the
// requests each user may have waiting.
//
// Every request and answer is logged with the status tag while the core's
// debug log is on.
#pragma once

#include <memory>
#include <string>

#include "common/pipeserver/named_pipe_server.h"
#include "core/service/requests/client_work_queue.h"
#include "core/service/requests/request_dispatch.h"

namespace core::service {

inline constexpr const wchar_t* kRequestPipeName = L"BKWCore_Filter";

class CServiceInterface final : public CNamedPipeServer {
 public:
  explicit CServiceInterface(RequestDispatchParts parts = {});
  ~CServiceInterface() override;  // stops serving first

  // Makes the process-wide service interface and its pipe. Logs
  // "CServiceInterface::Start: Starting service Interface", or
  // "CreateCommunicationPipe - failed" when the pipe cannot be made (the
  // service goes on without its request pipe). False then, or when one
  // runs already.
  static bool Start(RequestDispatchParts parts = {}, const PipeServerOptions& options = {});
  // Stops the server (through its own stop event, joining its thread),
  // then the users' work (closing what has not started, waiting for what
  // runs), and deletes it. False when there is none.
  static bool Stop();
  // The running service interface; null before Start and after Stop.
  static CServiceInterface* GetInstance();

  // Always false: the server keeps serving. Work that asks a client is
  // done here, on the calling thread.
  bool HandleRequest(const std::wstring& request, const platform::pipe::PeerCredentials& peer,
                     std::wstring& answer) override;
  // The pipe's road: as HandleRequest, but work that asks a client goes to
  // the user's worker, which answers `reply` when it is done.
  bool TakeRequest(const std::wstring& request, CPipeReply reply) override;

 private:
  CRequestDispatcher m_dispatcher;
  CClientWorkQueue m_clientWork;  // after the dispatcher: its work goes first
};

}  // namespace core::service
