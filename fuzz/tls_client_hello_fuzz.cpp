// The reader of a TLS ClientHello's server name, fed network bytes whole and
// cut at a place the input chooses. Checks what the framer and the filter
// rely on: every prefix of a complete hello is incomplete, the hello's end
// lies within the bytes, the name is a lower-case host name, and reading is
// the same however often it is done.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/service/connection/tls_client_hello.h"

using namespace core::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TlsClientHello hello;
  const TlsHelloStatus status = ReadTlsClientHello(bytes, hello);
  if (status != TlsHelloStatus::Complete) return 0;
  if (hello.end == 0 || hello.end > bytes.size() || hello.end > kMaxTlsHello) std::abort();
  for (char c : hello.serverName) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) std::abort();
  }
  if (!hello.serverName.empty() && hello.serverName.back() == '.') std::abort();
  // The hello alone reads the same; any shorter prefix asks for more.
  TlsClientHello again;
  if (ReadTlsClientHello(bytes.substr(0, hello.end), again) != TlsHelloStatus::Complete ||
      again.serverName != hello.serverName || again.end != hello.end) {
    std::abort();
  }
  const std::size_t cut = size > 0 ? data[size - 1] % hello.end : 0;
  TlsClientHello prefix;
  if (ReadTlsClientHello(bytes.substr(0, cut), prefix) != TlsHelloStatus::Incomplete) std::abort();
  return 0;
}
