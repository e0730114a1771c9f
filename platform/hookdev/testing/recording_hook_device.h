// A recording hook device for tests: opening and each request and close
// become transcript lines ("device open <name> read|readwrite",
// "device control <code in hex> <input bytes>", "device close <name>").
// Opening can be refused per access.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/hookdev/hook_device.h"
#include "platform/text/wformat.h"

namespace platform::hookdev::testing {

class RecordingHookDevice final : public HookDevice {
 public:
  using Log = std::function<void(std::wstring)>;
  RecordingHookDevice(Log log, std::wstring name) : m_log(std::move(log)), m_name(std::move(name)) {}
  ~RecordingHookDevice() override { m_log(L"device close " + m_name); }
  bool Control(DWORD code, const void*, DWORD inBytes) override {
    m_log(platform::text::FormatW(L"device control %08X %u", code, inBytes));
    return true;
  }

 private:
  Log m_log;
  std::wstring m_name;
};

// An opener that makes recording devices, refusing the names in `refused`
// (the name, a space and "read" or "readwrite").
inline std::function<std::unique_ptr<HookDevice>(std::wstring_view, DeviceAccess)> RecordingOpener(
    std::function<void(std::wstring)> log, std::set<std::wstring> refused = {}) {
  return [log, refused](std::wstring_view name, DeviceAccess access) -> std::unique_ptr<HookDevice> {
    const std::wstring what = std::wstring(name) + (access == DeviceAccess::kRead ? L" read" : L" readwrite");
    if (refused.count(what) != 0) {
      log(L"device refused " + what);
      return nullptr;
    }
    log(L"device open " + what);
    return std::make_unique<RecordingHookDevice>(log, what);
  };
}

}  // namespace platform::hookdev::testing
