// Loads a driver into the emulated kernel as the system would: a driver
// object named "\Driver\<service>" over its image
// "\SystemRoot\system32\drivers\<service>.sys" (in the module list while it is
// loaded), the service key under
// "\Registry\Machine\System\CurrentControlSet\Services\<service>" (made first,
// as the installation would), fresh image data, then the driver's entry.
#pragma once

#include <string>

#include "drivers/ntemu/ntkernel.h"

namespace driverrunner {

struct DriverImage {
  std::u16string service;  // "kvgscan"
  PDRIVER_INITIALIZE entry;
};

// The drivers this tree builds, by service name; null when unknown.
const DriverImage* FindDriverImage(const std::u16string& service);

class LoadedDriver {
 public:
  explicit LoadedDriver(const DriverImage& image);
  ~LoadedDriver();
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;

  // Maps the image and runs the entry; its status. A failed entry leaves
  // no image behind.
  NTSTATUS Load();
  // Calls the driver's unload routine and takes its image away; false when
  // it has none (it cannot be unloaded then).
  bool Unload();
  bool loaded() const { return m_loaded; }
  DRIVER_OBJECT& driver() { return m_driver; }
  const std::u16string& registryPath() const { return m_registryPath; }

 private:
  DriverImage m_image;
  std::u16string m_driverName;
  std::u16string m_registryPath;
  DRIVER_OBJECT m_driver{};
  UNICODE_STRING m_path{};
  bool m_loaded = false;
};

// Makes every missing key of an absolute "\Registry\Machine\..." path.
NTSTATUS CreateKeyPath(const std::u16string& path);

}  // namespace driverrunner
