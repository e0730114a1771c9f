// Drivers and devices of the machine around the drivers under test, made as
// other drivers would have made them: a driver over its image, its devices,
// named or not, each on top of a stack or at the bottom of its own, and
// symbolic links. Everything goes again at Clear(): the links, the devices
// newest first (so the top of each stack first), then the drivers. Clear() must run while the kernel
// the world was built in exists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "drivers/ntemu/emulated_kernel.h"
#include "drivers/ntemu/ntkernel.h"

namespace ntemu::testing {

class DeviceWorld {
 public:
  DeviceWorld() = default;
  ~DeviceWorld();
  DeviceWorld(const DeviceWorld&) = delete;
  DeviceWorld& operator=(const DeviceWorld&) = delete;

  // The driver "\Driver\<service>" loaded from `image`, with `flags` in its
  // driver object.
  DRIVER_OBJECT* AddDriver(const std::u16string& service, const DriverImage& image, ULONG flags = 0);
  // A device of `driver`, named `name` (unnamed when empty), attached on top
  // of the stack `below` is in when given. It is ready (not initializing)
  // unless `initializing` is set. Null when the kernel refuses it.
  DEVICE_OBJECT* AddDevice(DRIVER_OBJECT* driver, const std::u16string& name, DEVICE_OBJECT* below = nullptr,
                           bool initializing = false);
  // A symbolic link `name` to `target`; false when the kernel refuses it.
  bool AddLink(const std::u16string& name, const std::u16string& target);
  void Clear();

 private:
  struct Driver {
    std::u16string name;
    DRIVER_OBJECT object{};
  };
  EmulatedKernel* m_kernel = nullptr;
  std::vector<std::unique_ptr<Driver>> m_drivers;
  std::vector<DEVICE_OBJECT*> m_devices;
  std::vector<std::u16string> m_links;
};

}  // namespace ntemu::testing
