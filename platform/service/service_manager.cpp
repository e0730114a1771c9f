#include "platform/service/service_manager.h"

#include "platform/folders/known_folders.h"
#include "platform/service/pid_file_service.h"
#include "platform/service/systemd_service.h"
#include "platform/text/codec.h"

namespace platform::service {
namespace {

// Pid-file services first, whatever the init system; systemd's units for the
// rest where systemd is to be asked.
class SystemServiceManager : public ServiceManager {
 public:
  explicit SystemServiceManager(std::unique_ptr<ServiceManager> systemd) : m_systemd(std::move(systemd)) {}

  std::unique_ptr<Service> OpenService(std::wstring_view name) override {
    if (!IsValidServiceName(name)) return nullptr;
    if (auto program = ReadServiceProgram(name)) {
      return std::make_unique<PidFileService>(text::WideToUtf8(name), std::move(*program));
    }
    return m_systemd ? m_systemd->OpenService(name) : nullptr;
  }

 private:
  std::unique_ptr<ServiceManager> m_systemd;
};

}  // namespace

bool IsValidServiceName(std::wstring_view name) {
  if (name.empty() || name.size() > kMaxServiceNameChars || name == L"." || name == L"..") return false;
  for (wchar_t c : name) {
    if (c < 0x20 || c == 0x7F || c == L'/' || c == L'\\') return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;  // no scalar value: no file name
    if (static_cast<std::uint32_t>(c) > 0x10FFFF) return false;
  }
  return true;
}

std::unique_ptr<ServiceManager> OpenServiceManager() {
  std::unique_ptr<ServiceManager> systemd;
  if (folders::Root().empty() && SystemdRuns()) {
    systemd = OpenSystemdServiceManager();
    // Without the bus only the pid-file services can be reached.
  }
  return std::make_unique<SystemServiceManager>(std::move(systemd));
}

}  // namespace platform::service
