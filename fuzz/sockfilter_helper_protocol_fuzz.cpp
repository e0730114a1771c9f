// Reads arbitrary bytes as the messages of the socket filter's helper
// channels, as a member's program could write them on its end. A message is
// either read whole and in range, or is none; one that is read writes back
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sockfilter/core/helper_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sockfilter;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto request = DecodeRequest(bytes)) {
    if (EncodeRequest(*request) != bytes) std::abort();
    if (request->text.size() > kMaxHelperText) std::abort();
  }
  if (const auto reply = DecodeConnectReply(bytes)) {
    if (EncodeConnectReply(*reply) != bytes) std::abort();
  }
  if (const auto answer = DecodeAnswer(bytes)) {
    if (EncodeAnswer(*answer) != bytes) std::abort();
  }
  return 0;
}
