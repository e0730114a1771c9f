// systemd's manager on the system bus: its names, and owners of the sd-bus
// objects that calls to it leave (the connection, an error, a reply).
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace platform::service::systemd_bus {

inline constexpr const char* kDestination = "org.freedesktop.systemd1";
inline constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
inline constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
inline constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
inline constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

// Clears an sd_bus_error and drops a reply when leaving scope.
struct CallScope {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  CallScope() = default;
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
};

}  // namespace platform::service::systemd_bus
