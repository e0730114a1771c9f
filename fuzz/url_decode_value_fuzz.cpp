// UrlDecodeValue takes text straight from addresses and form values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/sync/url_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = common::sync::UrlDecodeValue(in);
  if (out.size() > in.size()) std::abort();
  if (in.find('%') == std::string_view::npos && out != in) std::abort();
  return 0;
}
