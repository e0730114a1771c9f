// The web-service client's readers of what a server sends: the reply body
// as text, its integrity field, response and numbers, its redaction for debug
// prints, and the file name a download takes from its URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/server/file_download.h"
#include "client/server/reply_integrity.h"
#include "client/server/reply_text.h"
#include "client/server/web_command_runner.h"
#include "common/fieldtext/prefs_value.h"
#include "platform/text/codec.h"

using namespace client::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::wstring reply = ReplyTextFromBody(bytes);
  if (reply.empty() || reply.back() != L'\n' || reply.find(L'\r') != std::wstring::npos) std::abort();
  VerifyResponseIntegrity(reply, static_cast<std::int32_t>(size), "TwelveLetter");
  const std::wstring response = common::fieldtext::ExtractPrefsValue(L"|response|", reply);
  const WebApiStatus status = ClassifyResponse(response, true);
  if ((status == WAPI_Success) != (!response.empty() && response.front() == L'+')) std::abort();
  ReplyNumber(reply, L"|remaining|");
  const std::wstring redacted = RedactReply(reply);
  if (reply.find(L'|') == std::wstring::npos && redacted != reply) std::abort();
  RedactForm(reply);

  const std::wstring url = platform::text::Utf8ToWide(bytes);
  const std::wstring name = DownloadNameFromUrl(url);
  if (IsSafeDownloadName(name) && (name.find(L'/') != std::wstring::npos || name == L".." || name.empty())) {
    std::abort();
  }
  return 0;
}
