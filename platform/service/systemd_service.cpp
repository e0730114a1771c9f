#include "platform/service/systemd_service.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

#include "platform/service/systemd_bus.h"
#include "platform/text/codec.h"

namespace platform::service {
namespace {

using systemd_bus::CallScope;
using systemd_bus::kDestination;
using systemd_bus::kManagerInterface;
using systemd_bus::kManagerPath;
using systemd_bus::kUnitInterface;
using BusPtr = std::shared_ptr<sd_bus>;

bool GetStringProperty(sd_bus* bus, const std::string& path, const char* name, std::string* value) {
  CallScope scope;
  char* text = nullptr;
  if (sd_bus_get_property_string(bus, kDestination, path.c_str(), kUnitInterface, name, &scope.error, &text) < 0 ||
      text == nullptr) {
    return false;
  }
  *value = text;
  std::free(text);
  return true;
}

// Calls a manager method that takes the unit name and the job mode.
bool QueueJob(sd_bus* bus, const char* method, const std::string& unit) {
  CallScope scope;
  return sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method, &scope.error, &scope.reply,
                            "ss", unit.c_str(), "replace") >= 0;
}

class SystemdService : public Service {
 public:
  SystemdService(BusPtr bus, std::string unit, std::string path)
      : m_bus(std::move(bus)), m_unit(std::move(unit)), m_path(std::move(path)) {}

  bool QueryStatus(ServiceStatus* status) override {
    std::string active;
    if (!GetStringProperty(m_bus.get(), m_path, "ActiveState", &active)) return false;
    const DWORD state = ServiceStateOfActiveState(active);
    if (state == 0) return false;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    *status = ServiceStatus{state, pending ? kPendingWaitHintMs : 0};
    return true;
  }

  bool Start() override {
    ServiceStatus status;
    if (QueryStatus(&status) && status.currentState == SERVICE_RUNNING) return false;
    return QueueJob(m_bus.get(), "StartUnit", m_unit);
  }

  bool Stop(ServiceStatus* status) override {
    ServiceStatus before;
    if (!QueryStatus(&before) || before.currentState == SERVICE_STOPPED) {
      if (before.currentState == SERVICE_STOPPED) *status = before;
      return false;
    }
    if (!QueueJob(m_bus.get(), "StopUnit", m_unit)) return false;
    if (!QueryStatus(status)) return false;
    // The stop job may not have begun yet; the unit is on its way down all
    // the same.
    if (status->currentState != SERVICE_STOPPED) *status = ServiceStatus{SERVICE_STOP_PENDING, kPendingWaitHintMs};
    return true;
  }

 private:
  BusPtr m_bus;
  std::string m_unit;
  std::string m_path;
};

class SystemdServiceManager : public ServiceManager {
 public:
  explicit SystemdServiceManager(BusPtr bus) : m_bus(std::move(bus)) {}

  std::unique_ptr<Service> OpenService(std::wstring_view name) override {
    if (!IsValidServiceName(name)) return nullptr;
    const std::string unit = text::WideToUtf8(name) + ".service";
    std::string path;
    {
      CallScope scope;
      if (sd_bus_call_method(m_bus.get(), kDestination, kManagerPath, kManagerInterface, "LoadUnit", &scope.error,
                             &scope.reply, "s", unit.c_str()) < 0) {
        return nullptr;
      }
      const char* object = nullptr;
      if (sd_bus_message_read(scope.reply, "o", &object) < 0 || object == nullptr) return nullptr;
      path = object;
    }
    std::string load;
    if (!GetStringProperty(m_bus.get(), path, "LoadState", &load) || load == "not-found") return nullptr;
    return std::make_unique<SystemdService>(m_bus, unit, path);
  }

 private:
  BusPtr m_bus;
};

}  // namespace

bool SystemdRuns() { return sd_booted() > 0; }

std::unique_ptr<ServiceManager> OpenSystemdServiceManager() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0 || bus == nullptr) return nullptr;
  return std::make_unique<SystemdServiceManager>(BusPtr(bus, systemd_bus::BusCloser()));
}

DWORD ServiceStateOfActiveState(std::string_view activeState) {
  if (activeState == "active" || activeState == "reloading" || activeState == "refreshing") return SERVICE_RUNNING;
  if (activeState == "inactive" || activeState == "failed") return SERVICE_STOPPED;
  if (activeState == "activating") return SERVICE_START_PENDING;
  if (activeState == "deactivating") return SERVICE_STOP_PENDING;
  return 0;
}

}  // namespace platform::service
