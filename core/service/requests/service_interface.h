// CServiceInterface: the core's request pipe "BKWCore_Filter". A named-pipe
// server (common/pipeserver) whose handler parses each request and carries
// it out through CRequestDispatcher, with the sender's kernel-checked
// credentials. One exists while the service runs, between Start and Stop.
//
// Every request and answer is logged with the status tag while the core's
// debug log is on.
#pragma once

#include <memory>
#include <string>

#include "common/pipeserver/named_pipe_server.h"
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
  // Stops the server (through its own stop event, joining its thread) and
  // deletes it. False when there is none.
  static bool Stop();
  // The running service interface; null before Start and after Stop.
  static CServiceInterface* GetInstance();

  // Always false: the server keeps serving.
  bool HandleRequest(const std::wstring& request, const platform::pipe::PeerCredentials& peer,
                     std::wstring& answer) override;

 private:
  CRequestDispatcher m_dispatcher;
};

}  // namespace core::service
