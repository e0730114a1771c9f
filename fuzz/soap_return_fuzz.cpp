// The report upload's reader of a SOAP response body from the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/server/report_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const client::server::SoapReturn answer = client::server::ReadSoapReturn(bytes);
  // A fault or a value only ever comes from an envelope that was read.
  if (!answer.parsed && (answer.fault || !answer.value.empty())) std::abort();
  if (answer.fault && !answer.value.empty()) std::abort();
  return 0;
}
