#include "platform/sysinfo/kernel_version.h"

#include <sys/utsname.h>

namespace platform::sysinfo {
namespace {

// Reads the digits at `text`'s start; false when there are none or too many.
bool TakeNumber(std::string_view& text, unsigned& value) {
  std::size_t digits = 0;
  value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    if (digits == 6) return false;
    value = value * 10 + static_cast<unsigned>(text[digits] - '0');
    ++digits;
  }
  text.remove_prefix(digits);
  return digits > 0;
}

}  // namespace

std::optional<KernelVersion> ParseKernelRelease(std::string_view release) {
  KernelVersion version;
  version.release = std::string(release);
  std::string_view rest = release;
  if (!TakeNumber(rest, version.major)) return std::nullopt;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    if (!TakeNumber(rest, version.minor)) return version;
    if (rest.starts_with('.')) {
      rest.remove_prefix(1);
      TakeNumber(rest, version.patch);
    }
  }
  return version;
}

std::optional<KernelVersion> ReadKernelVersion() {
  utsname name{};
  if (::uname(&name) != 0) return std::nullopt;
  return ParseKernelRelease(name.release);
}

}  // namespace platform::sysinfo
