#include "client/shell/ksd/update_service_pipe.h"

namespace client::shell {

bool CUpdateServicePipeRequests::Start() { return m_client.Start(); }

void CUpdateServicePipeRequests::Stop() { m_client.Stop(); }

void CUpdateServicePipeRequests::SendMediaPlayerControls(const std::wstring& request) {
  m_client.AskAsync(request, [](PipeClientStatus, std::wstring) {});
}

}  // namespace client::shell
