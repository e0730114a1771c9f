// What access protection and the access library reach outside the core: the
// platform's libraries (through the platform-library loader), the hook
// device, and the ids of the calling process and thread. Tests put recording
// fakes in their place; System() is the real thing.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/hookdev/hook_device.h"

namespace core::service {

struct AccessPlatform {
  // Asks the platform library `library` for the interface `interfaceName`
  // (common/loader/platform_library_loader.h): 0 with `*object` filled, or an
  // error with `*object` null.
  std::function<HRESULT(const wchar_t* library, const char* interfaceName, void** object)> getInterface;
  // Opens the hook device by its Windows name; null when it cannot be opened.
  std::function<std::unique_ptr<platform::hookdev::HookDevice>(std::wstring_view name,
                                                               platform::hookdev::DeviceAccess access)>
      openDevice;
  // Lets the access-control engine's library drop what it holds, when it is
  // loaded.
  std::function<void()> unloadKvgLibrary;
  std::function<DWORD()> processId;
  std::function<DWORD()> threadId;

  // The platform's libraries searched with the core's own folder as the
  // fall-back location, the device under the suite's root, this process.
  static AccessPlatform System();
};

}  // namespace core::service
