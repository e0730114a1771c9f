#include "platform/session/system_restart.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace platform::session {

bool RequestSystemRestart(std::string* why) {
  sd_bus* bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result < 0) {
    if (why != nullptr) *why = std::string("no system bus: ") + std::strerror(-result);
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  result = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "Reboot", &error, &reply, "b", 1);
  if (result < 0 && why != nullptr) {
    *why = error.message != nullptr ? error.message : std::strerror(-result);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return result >= 0;
}

}  // namespace platform::session
