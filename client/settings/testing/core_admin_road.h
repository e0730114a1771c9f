// The parent's check requests carried to the core's own request handling in
// the test's process, as the core's pipe would carry them: the test process
// counts as the genuine client, and each check comes a minute after the one
// before (a parent who takes his time is never held back), at the fixed
// time of day kWallSeconds. Installed for a scope.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "client/settings/admin_check_requests.h"
#include "core/service/requests/request_dispatch.h"

namespace client::settings::testing {

class CoreAdminRoad {
 public:
  // The core's time of day (seconds since 1970), for access codes.
  static constexpr std::uint64_t kWallSeconds = 1700000123;

  CoreAdminRoad() {
    core::service::RequestDispatchParts parts;
    parts.isGenuineClient = [](const platform::pipe::PeerCredentials&) { return true; };
    parts.adminCheck = std::make_shared<core::service::CAdminCheck>(
        [now = std::make_shared<Clock>()] {
          *now += core::service::kMaxAdminCheckWait;
          return *now;
        },
        [] { return kWallSeconds; });
    m_dispatcher = std::make_shared<core::service::CRequestDispatcher>(std::move(parts));
    SetAdminRequestSender([dispatcher = m_dispatcher](std::wstring_view request) -> std::optional<std::wstring> {
      platform::pipe::PeerCredentials peer;
      peer.pid = static_cast<std::int32_t>(getpid());
      peer.uid = static_cast<std::uint32_t>(geteuid());
      peer.gid = static_cast<std::uint32_t>(getegid());
      peer.valid = true;
      return dispatcher->Dispatch(request, peer);
    });
  }
  ~CoreAdminRoad() { SetAdminRequestSender(nullptr); }
  CoreAdminRoad(const CoreAdminRoad&) = delete;
  CoreAdminRoad& operator=(const CoreAdminRoad&) = delete;

 private:
  using Clock = std::chrono::steady_clock::time_point;
  std::shared_ptr<core::service::CRequestDispatcher> m_dispatcher;
};

}  // namespace client::settings::testing
