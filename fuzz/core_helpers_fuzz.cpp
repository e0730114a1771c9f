// The filtering core's readers of connection data: URL hosts and query
// parameters, percent and base64 decoding, dotted addresses, host:port texts,
// the stream buffer's text views and the record dump that logs them.
// The input is split at its first NUL into a text and a second part (the
// parameter name, or the bytes appended to a stream buffer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/conversions.h"
#include "core/service/connection/connection_record.h"
#include "core/service/connection/stream_buffer.h"
#include "core/service/helpers/core_text.h"
#include "core/service/helpers/core_url.h"

using namespace core::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view text = input.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  const std::string host = GetUrlHost(text);
  if (host.size() > text.size() || (!host.empty() && text.find(host) == std::string_view::npos)) std::abort();
  const std::string value = GetQueryParameter(text, second);
  if (value.size() > text.size()) std::abort();

  const std::string decoded = PercentDecode(input);
  if (decoded.size() > input.size()) std::abort();
  if (input.find('%') == std::string_view::npos && decoded != input) std::abort();
  const std::string bytes = DecodeBase64String(input);
  if (bytes.size() > input.size() / 4 * 3 + 2) std::abort();
  if (MakePrintable(input).size() != input.size()) std::abort();

  const std::wstring wide = common::text::NarrowBytesToWide(text.data(), text.size());
  NrvFire::FW_ADDRESS address;
  if (ParseIPv4Address(wide, address) && address.ipVersion != NrvFire::FW_IP_VERSION_4) std::abort();
  std::wstring hostPart;
  std::uint16_t port = 0;
  if (SplitHostPort(wide, hostPart, port) && hostPart.size() >= wide.size()) std::abort();
  std::vector<std::wstring> tokens;
  Tokenize(wide, L"./:?&= ", tokens);

  CStreamBuffer buffer(std::string{text});
  buffer.Append(reinterpret_cast<const std::uint8_t*>(second.data()), second.size());
  if (buffer.GetPrintableText().size() != buffer.length() + 1) std::abort();
  if (buffer.GetDecodedText().size() > buffer.length() + 1) std::abort();

  CConnectionRecord record;
  record.m_sid = wide;
  record.SetUrl(text);
  record.SetRedirectStream(NetAction_Redirect, static_cast<std::int32_t>(size), second, port, decoded);
  if (!buffer.GetText().empty()) record.SetPostData(std::make_unique<CStreamBuffer>(std::string(buffer.GetText())));
  if (record.Dump().empty() || record.RedirectStream() != second) std::abort();
  return 0;
}
