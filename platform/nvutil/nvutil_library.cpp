// The exports of our stand-in for the platform's utility library: the
// machine identity and the administrator test.
//
// Machine identity: the hardware id is the DMI product UUID where this process may
// read it (upper case, as the firmware tables print it); the software id is
// the installation's machine id ("/etc/machine-id"). Either is left empty
// when it cannot be read; the caller then asks again at its next start.
#include <unistd.h>

#include <cstdint>
#include <cwctype>
#include <string>

#include "platform/base/read_file.h"
#include "platform/folders/known_folders.h"

namespace {

std::string FirstLine(const char* path) {
  auto text = platform::ReadFileToString(platform::folders::UnderRoot(path), 4096);
  if (!text) return std::string();
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Copies the ASCII text with its terminator, cut to the buffer; only letters,
// digits and hyphens are taken, so a damaged file cannot put anything else
// into an id.
void Fill(wchar_t* buffer, std::uint32_t chars, const std::string& text, bool upper) {
  if (buffer == nullptr || chars == 0) return;
  std::uint32_t n = 0;
  for (char c : text) {
    if (n + 1 >= chars) break;
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!allowed) continue;
    const wchar_t wide = static_cast<wchar_t>(c);
    buffer[n++] = upper ? static_cast<wchar_t>(std::towupper(wide)) : wide;
  }
  buffer[n] = L'\0';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int NvGetMachineID(wchar_t* hardwareId,
                                                                     std::uint32_t hardwareChars,
                                                                     wchar_t* softwareId,
                                                                     std::uint32_t softwareChars) {
  Fill(hardwareId, hardwareChars, FirstLine("/sys/class/dmi/id/product_uuid"), true);
  Fill(softwareId, softwareChars, FirstLine("/etc/machine-id"), false);
  return 0;
}

// The administrator test: here, whether the calling process acts as root.
// Sets `*isAdmin` (when given) and returns it: 1 for an administrator, else 0.
extern "C" __attribute__((visibility("default"))) std::uint32_t NvIsNTAdmin(std::uint32_t* isAdmin) {
  const std::uint32_t admin = geteuid() == 0 ? 1 : 0;
  if (isAdmin != nullptr) *isAdmin = admin;
  return admin;
}
