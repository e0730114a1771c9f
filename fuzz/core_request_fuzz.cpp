// The core's request pipe: any bytes a local process sends, as the server
// decodes them (UTF-16LE) and parses them into a request, and the registry
// path rules applied to what came out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/service/requests/core_request.h"
#include "core/service/requests/registry_request.h"
#include "core/service/requests/request_numbers.h"
#include "platform/text/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring text =
      platform::text::Utf16LeToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  const core::service::CoreRequest request = core::service::ParseCoreRequest(text);
  core::service::SplitKeyPath(request.path);
  core::service::RegistryCaller caller;
  caller.uid = 1000;
  caller.userName = L"user";
  core::service::MayCarryOutRegistryRequest(request, caller);
  core::service::ReadUnsigned64(request.argument1);
  core::service::ReadDword(request.value);
  return 0;
}
