#include "platform/hookdev/hook_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/base/unique_fd.h"
#include "platform/folders/known_folders.h"
#include "platform/text/codec.h"

namespace platform::hookdev {
namespace {

class NodeDevice final : public HookDevice {
 public:
  explicit NodeDevice(int fd) : m_fd(fd) {}

  bool Control(DWORD code, const void* input, DWORD) override {
    // The request's code carries its input size in its own bits, as the
    // device defines them.
    return ::ioctl(m_fd.Get(), static_cast<unsigned long>(code), input) == 0;
  }

 private:
  UniqueFd m_fd;
};

}  // namespace

std::string DeviceNodePath(std::wstring_view windowsName) {
  std::wstring_view name = windowsName;
  constexpr std::wstring_view kLocal = L"\\\\.\\";
  constexpr std::wstring_view kGlobal = L"Global\\";
  if (!name.starts_with(kLocal)) return {};
  name.remove_prefix(kLocal.size());
  if (name.starts_with(kGlobal)) name.remove_prefix(kGlobal.size());
  if (name.empty() || name.find_first_of(L"\\/") != std::wstring_view::npos || name == L"." || name == L"..") {
    return {};
  }
  return folders::UnderRoot("/dev").string() + "/" + platform::text::WideToUtf8(name);
}

std::unique_ptr<HookDevice> OpenHookDevice(std::wstring_view windowsName, DeviceAccess access) {
  const std::string node = DeviceNodePath(windowsName);
  if (node.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  const int flags = (access == DeviceAccess::kRead ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  const int fd = ::open(node.c_str(), flags);
  if (fd < 0) return nullptr;
  return std::make_unique<NodeDevice>(fd);
}

}  // namespace platform::hookdev
