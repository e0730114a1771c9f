// The parser of registry value files, whole and by their head (as listings
// read them). Root reads files that a user wrote in their own hive, so no
// input may make it read out of range; a file it accepts must also encode
// back to the same bytes. Each input is tried as given and with its checksum
// made right, so that the fuzzer reaches the checks behind the checksum too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/value_file.h"

namespace {

void Check(std::string_view bytes) {
  // The head alone, as listings read it, for any claimed file size.
  platform::registry::RecordHead head;
  bool headOk = platform::registry::ParseRecordHead(bytes, bytes.size(), head);
  platform::registry::RecordHead other;
  (void)platform::registry::ParseRecordHead(bytes.substr(0, bytes.size() / 2), bytes.size(), other);
  platform::registry::ValueRecord record;
  if (!platform::registry::ParseValueRecord(bytes, record)) return;
  // Whatever the whole parse accepts, the head parse accepts alike.
  if (!headOk || head.type != record.type || head.dataBytes != record.data.size()) std::abort();
  if (platform::registry::EncodeValueRecord(record) != bytes) std::abort();
  std::string caller = platform::registry::FromStoredData(record.type, record.data);
  if (platform::registry::IsStringType(record.type) && caller.size() % sizeof(wchar_t) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  Check(bytes);
  if (bytes.size() >= 4) {
    std::uint32_t crc =
        platform::registry::RecordChecksum(std::string_view(bytes).substr(0, bytes.size() - 4));
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
    Check(bytes);
  }
  return 0;
}
