// The platform's hook device, opened by its Windows name ("\\.\TRELLSNT",
// "\\.\Global\TRELLSNT"). Both names lead to the device node
// "/dev/<name>" under the suite's root; the platform installs none, so
// opening fails unless a device has been put there.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace platform::hookdev {

// One open handle on the device.
class HookDevice {
 public:
  virtual ~HookDevice() = default;
  // Sends request `code` with `inBytes` bytes of input and no output buffer.
  // False when the device refuses it.
  virtual bool Control(DWORD code, const void* input, DWORD inBytes) = 0;
};

// Access a handle asks for.
enum class DeviceAccess { kRead, kReadWrite };

// The device node that a Windows device name stands for: "\\.\NAME" and
// "\\.\Global\NAME" give "<root>/dev/NAME"; empty for any other name.
std::string DeviceNodePath(std::wstring_view windowsName);

// Opens the device; null, with the reason in errno, when there is no such
// device or it cannot be opened with that access.
std::unique_ptr<HookDevice> OpenHookDevice(std::wstring_view windowsName, DeviceAccess access);

}  // namespace platform::hookdev
