#include "client/settings/update_service_requests.h"

#include <mutex>

#include "common/log/log_line.h"
#include "common/log/lw_logger.h"

namespace client::settings {
namespace {

std::mutex g_requestsMutex;
std::shared_ptr<IUpdateServiceRequests> g_requests;

}  // namespace

void CDroppedUpdateServiceRequests::SendMediaPlayerControls(const std::wstring& request) {
  common::log::LWLogger::Instance().Log(common::log::kLevelWarn,
                                        L"CDroppedUpdateServiceRequests::SendMediaPlayerControls:no update service, "
                                        L"dropped %zu characters",
                                        request.size());
}

void SetUpdateServiceRequests(std::shared_ptr<IUpdateServiceRequests> requests) {
  std::lock_guard lock(g_requestsMutex);
  g_requests = std::move(requests);
}

std::shared_ptr<IUpdateServiceRequests> GetUpdateServiceRequests() {
  std::lock_guard lock(g_requestsMutex);
  if (!g_requests) g_requests = std::make_shared<CDroppedUpdateServiceRequests>();
  return g_requests;
}

}  // namespace client::settings
