// Punycode and the IDNA conversions on arbitrary input: no read or write
// outside the buffers, and every successful encoding decodes back to its
// input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/idna/idna.h"
#include "common/idna/punycode.h"

using namespace common::idna;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Decodes the bytes as Punycode; what decodes must encode and decode again to
// the same code points.
void DecodeBytes(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::vector<punycode_uint> decoded(256);
  std::vector<unsigned char> flags(256);
  std::size_t count = decoded.size();
  if (punycode_decode(size, text, &count, decoded.data(), flags.data()) != PunycodeStatus::Success) {
    return;
  }
  std::vector<char> encoded(4 * size + 8);
  std::size_t len = encoded.size();
  Check(punycode_encode(count, decoded.data(), flags.data(), &len, encoded.data()) ==
        PunycodeStatus::Success);
  std::vector<punycode_uint> again(count);
  std::size_t again_count = count;
  Check(punycode_decode(len, encoded.data(), &again_count, again.data(), nullptr) ==
        PunycodeStatus::Success);
  Check(again_count == count && std::equal(again.begin(), again.begin() + count, decoded.begin()));
}

// Reads the bytes as wide text, 4 bytes a code point.
void EncodeWide(const std::uint8_t* data, std::size_t size) {
  std::vector<punycode_uint> text(size / 4);
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 4);
  const std::size_t capacity = data[0] % 2 ? 1024 : 16;  // small sizes reach the limits
  std::vector<char> encoded(capacity);
  std::size_t len = capacity;
  if (punycode_encode(text.size(), text.data(), nullptr, &len, encoded.data()) !=
      PunycodeStatus::Success) {
    return;
  }
  std::vector<punycode_uint> decoded(text.size());
  std::size_t count = decoded.size();
  Check(punycode_decode(len, encoded.data(), &count, decoded.data(), nullptr) ==
        PunycodeStatus::Success);
  Check(count == text.size() && std::equal(text.begin(), text.end(), decoded.begin()));
}

// The host-name conversions, each given exactly the buffer its rule asks for.
void ConvertName(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

  std::vector<wchar_t> wide(name.size() + 1);
  std::size_t length = 0;
  if (IDNA_convert_from_ACE(name.c_str(), &length, wide.data())) {
    Check(length <= name.size() && wide[length] == L'\0');
  }
  Check(wcslen(wide.data()) <= name.size());

  std::vector<char> narrow(name.begin(), name.end());
  narrow.push_back('\0');
  if (IDNA_convert_from_ACE_narrow(narrow.data(), &length)) Check(length <= name.size());

  const std::size_t sizes[] = {name.size() + 1, name.size() / 2 + 1, 512};
  for (std::size_t buffer_size : sizes) {
    std::vector<char> buf(buffer_size, '\0');
    std::memcpy(buf.data(), name.data(), std::min(name.size(), buffer_size));
    std::size_t inout = buffer_size;
    if (IDNA_convert_to_ACE(buf.data(), &inout)) Check(inout < buffer_size && buf[inout] == '\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    IDNA_set_trace_func(nullptr);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  DecodeBytes(data, size);
  EncodeWide(data, size);
  ConvertName(data, size);
  return 0;
}
