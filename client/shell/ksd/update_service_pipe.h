// The client's road to the update service: the media-player settings'
// requests go out on the service's pipe without waiting (the service
// answers "ACK" whatever it did, so there is nothing to wait for).
//
// Lifetime: Start, install with SetUpdateServiceRequests, and at shut-down
// uninstall, then Stop; a request still on its way at Stop is dropped.
#pragma once

#include <string>

#include "client/settings/update_service_requests.h"
#include "common/refreshd/refreshd_client.h"

namespace client::shell {

class CUpdateServicePipeRequests final : public client::settings::IUpdateServiceRequests {
 public:
  // False when the pipe client's thread cannot be made.
  bool Start();
  void Stop();

  void SendMediaPlayerControls(const std::wstring& request) override;

 private:
  common::refreshd::CRefreshdClient m_client;
};

}  // namespace client::shell
