// The messages of the client's view process: whatever bytes the view (the
// member's process) sends, as the client decodes them. A message that
// decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ui/view_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto message = platform::ui::DecodeViewMessage(bytes);
  if (!message) return 0;
  for (const std::string& field : message->fields) platform::ui::ViewNumberField(field);
  if (platform::ui::EncodeViewMessage(*message) != bytes) std::abort();
  return 0;
}
