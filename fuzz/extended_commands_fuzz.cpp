// Feeds arbitrary "PX:" bodies to the extended-command splitter: command
// matching, argument splitting ("~~" fields, U+00FF logins, U+0001 log
// records) and the access-code check.
//
// Input: byte 0 picks the services' answers; the rest, read as UTF-16LE
// pairs, is the body (given a "PX:" prefix when byte 0 is odd). Whatever
// arrives, a reply is made; a disabled client answers "PX:ok" and asks
// nothing; the three "~~" fields put back together give the text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/requests/extended_commands.h"
#include "client/requests/testing/fake_extended_services.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::wstring body = (data[0] & 1) != 0 ? L"PX:" : L"";
  for (std::size_t i = 1; i + 1 < size; i += 2) body.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));

  client::requests::testing::FakeExtendedServices services;
  services.yes = (data[0] & 2) != 0;
  if ((data[0] & 4) != 0) services.accessCode = L"1a2b3c4d";
  services.loginSucceeds = (data[0] & 16) != 0;
  services.list = body;
  const std::wstring reply = client::requests::ProcessExtended(body, services);
  if (reply.empty() && services.calls.empty()) std::abort();

  client::requests::testing::FakeExtendedServices disabled;
  disabled.disabled = true;
  if (client::requests::ProcessExtended(body, disabled) != L"PX:ok" || !disabled.calls.empty()) std::abort();

  std::wstring a, b, c;
  client::requests::SplitThreeFields(body, a, b, c);
  const std::size_t first = body.find(L"~~");
  const bool two = first != std::wstring::npos && body.find(L"~~", first + 2) != std::wstring::npos;
  if (two && a + L"~~" + b + L"~~" + c != body) std::abort();
  if (!two && (a + (first == std::wstring::npos ? L"" : L"~~" + b)) != body) std::abort();
  return 0;
}
