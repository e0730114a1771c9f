// Feeds arbitrary bytes to the kernel support library's PE image view as a
// mapped image (padded to the smallest image it accepts) and looks up
// exports by name and by ordinal: nothing may be read outside the image, and
// every address found lies inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/ksupport/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t imageSize = size < ksupport::kMinimumImageSize ? ksupport::kMinimumImageSize : size;
  std::vector<UCHAR> image(imageSize, 0);
  if (size != 0) std::memcpy(image.data(), data, size);
  ksupport::PeImageView view(image.data(), image.size());
  const char* exportName = view.ExportName();
  if (exportName != nullptr && (exportName < reinterpret_cast<const char*>(image.data()) ||
                                exportName >= reinterpret_cast<const char*>(image.data() + image.size()))) {
    std::abort();
  }
  static const char16_t* const kNames[] = {u"A", u"NdisAllocateMemory", u"ZwSetTimer", u"#1", u"#5", u"#4294967295", u"#"};
  for (const char16_t* name : kNames) {
    const void* address = nullptr;
    const char* forwarder = nullptr;
    if (!view.FindExport(name, address, forwarder)) continue;
    const void* found = address != nullptr ? address : static_cast<const void*>(forwarder);
    if (found < image.data() || found >= image.data() + image.size()) std::abort();
  }
  return 0;
}
