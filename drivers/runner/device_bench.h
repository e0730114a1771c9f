// What the machine around the loaded driver holds in a kdrun script: other
// drivers with their images and devices, named or not, stacked on each
// other; and the loaded driver's support library mapping the devices to
// their modules. Its commands (see script_runner.h):
//
//   module <label> <path> [bytes]                   an image the module list shows with no
//                                                   driver of its own (the kernel, the HAL)
//   driver <label> <path|-> [unlisted] [flags <n>]  the driver \Driver\<label> over its image
//                                                   ("-": the loader keeps no entry for it;
//                                                   unlisted: the module list does not show it)
//   device <name|-> <driver> [on <device>|-] [initializing]
//                                                   a device of the driver, named or not, on
//                                                   top of the stack of the device named (or
//                                                   of the device the line before made)
//   modules [devices]                               the module table, one line a record, each
//                                                   named by the label of the image at its base
//
// The drivers and devices go again, newest device first, before the loaded
// driver unloads.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "drivers/ntemu/testing/device_world.h"

namespace driverrunner {

class DeviceBench {
 public:
  explicit DeviceBench(std::ostream& out) : m_out(out) {}

  static bool Knows(const std::string& command);
  // Runs one of its commands; false on a script error (the message written).
  bool Run(const std::vector<std::string>& words);
  // The label the records of the image at `base` are printed with.
  void Name(const void* base, const std::string& label) { m_labels[base] = label; }
  // Takes the script's devices and drivers away.
  void Clear() {
    m_world.Clear();
    m_lastDevice = nullptr;
  }

 private:
  bool Error(const std::string& message);
  bool AddModule(const std::vector<std::string>& words);
  bool AddDriver(const std::vector<std::string>& words);
  bool AddDevice(const std::vector<std::string>& words);
  bool PrintModules(const std::vector<std::string>& words);

  std::ostream& m_out;
  ntemu::testing::DeviceWorld m_world;
  std::map<std::string, DRIVER_OBJECT*> m_drivers;
  std::vector<std::vector<unsigned char>> m_modules;
  std::map<const void*, std::string> m_labels;
  DEVICE_OBJECT* m_lastDevice = nullptr;
};

}  // namespace driverrunner
