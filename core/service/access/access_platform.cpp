#include "core/service/access/access_platform.h"

#include "common/loader/module_names.h"
#include "common/loader/platform_library_loader.h"
#include "platform/library/module.h"
#include "platform/nrvkvga/kvg_control.h"
#include "platform/thread/current_thread.h"

namespace core::service {

AccessPlatform AccessPlatform::System() {
  AccessPlatform result;
  result.getInterface = [](const wchar_t* library, const char* interfaceName, void** object) {
    // The core's own folder is the fall-back location: the module of this code.
    return common::loader::NotComDllGetInterface(library, interfaceName, object,
                                                 platform::library::ModuleFromAddress(
                                                     reinterpret_cast<const void*>(&AccessPlatform::System)));
  };
  result.openDevice = [](std::wstring_view name, platform::hookdev::DeviceAccess access) {
    return platform::hookdev::OpenHookDevice(name, access);
  };
  result.unloadKvgLibrary = [] {
    const std::wstring file = common::loader::PlatformFileName(NrvKvg::kKvgLibraryName);
    HMODULE module = GetModuleHandleW(file.c_str());
    if (module == nullptr) return;
    auto unload = reinterpret_cast<NrvKvg::UnloadEntryPoint>(GetProcAddress(module, NrvKvg::kUnloadEntryPointName));
    if (unload != nullptr) unload();
  };
  result.processId = [] { return platform::GetCurrentProcessId(); };
  result.threadId = [] { return platform::GetCurrentThreadId(); };
  return result;
}

}  // namespace core::service
