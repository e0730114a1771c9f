#include "common/system/service_helper.h"

#include <algorithm>

namespace common::system {

using platform::service::Service;
using platform::service::ServiceStatus;

CServiceHelper::CServiceHelper() : CServiceHelper(platform::service::OpenServiceManager, &SystemServiceClock()) {}

CServiceHelper::CServiceHelper(ManagerOpener openManager, ServiceClock* clock)
    : m_openManager(std::move(openManager)), m_clock(clock) {}

CServiceHelper::~CServiceHelper() = default;

std::unique_ptr<Service> CServiceHelper::Open(std::wstring_view name) const {
  auto manager = m_openManager();
  if (!manager) return nullptr;
  return manager->OpenService(name);
}

DWORD CServiceHelper::BoundedWait(DWORD waitHint) { return std::clamp<DWORD>(waitHint / 10, 1000, 10000); }

DWORD CServiceHelper::QueryServiceState(std::wstring_view name) const {
  auto service = Open(name);
  ServiceStatus status;
  if (!service || !service->QueryStatus(&status)) return 0;
  return status.currentState;
}

bool CServiceHelper::StartServiceAndWait(std::wstring_view name) const {
  const ULONGLONG start = m_clock->NowMs();
  auto service = Open(name);
  ServiceStatus status;
  if (!service || !service->QueryStatus(&status)) return false;
  if (status.currentState == SERVICE_RUNNING) return true;
  for (;;) {
    if (status.currentState == SERVICE_START_PENDING) {
      m_clock->SleepMs(1000);
    } else if (service->Start()) {
      return true;
    }
    if (!service->QueryStatus(&status)) return false;
    if (status.currentState == SERVICE_RUNNING) return true;
    m_clock->SleepMs(BoundedWait(status.waitHint));
    if (m_clock->NowMs() - start > kServiceWaitLimitMs) return false;
  }
}

bool CServiceHelper::StopServiceAndWait(std::wstring_view name) const {
  const ULONGLONG start = m_clock->NowMs();
  auto service = Open(name);
  ServiceStatus status;
  if (!service || !service->QueryStatus(&status)) return false;
  if (status.currentState == SERVICE_STOPPED) return true;

  while (status.currentState == SERVICE_STOP_PENDING) {
    m_clock->SleepMs(BoundedWait(status.waitHint));
    if (!service->QueryStatus(&status)) return false;
    if (status.currentState == SERVICE_STOPPED) return true;
    if (m_clock->NowMs() - start > kServiceWaitLimitMs) return false;
  }

  if (!service->Stop(&status)) return false;
  while (status.currentState != SERVICE_STOPPED) {
    m_clock->SleepMs(status.waitHint);
    if (!service->QueryStatus(&status)) return false;
    if (status.currentState == SERVICE_STOPPED) break;
    if (m_clock->NowMs() - start > kServiceWaitLimitMs) return false;
  }
  return true;
}

}  // namespace common::system
