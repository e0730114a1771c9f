// Feeds arbitrary text to both ends of the client request protocol.
//
// Input: byte 0 picks a 32-bit id from bytes 1-4; the rest, read as UTF-16LE
// pairs, is a received message. Whatever arrives, the answering end's
// parsers must agree with each other, a framed reply must read back through
// the asking end's readers, and every view they return must lie inside
// their input. The rest as the bytes of an answer: the readers of the bytes
// give what the readers of its wide text give, and a request built straight
// into bytes is the wide one's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/protocol/client_protocol.h"
#include "common/text/conversions.h"
#include "platform/text/codec.h"

using namespace common::protocol;

namespace {

bool IsPrefix(std::wstring_view part, std::wstring_view whole) {
  return part.data() == whole.data() && part.size() <= whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint32_t id = static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
                           static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
  std::wstring text;
  for (std::size_t i = 5; i + 1 < size; i += 2) {
    text.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
  }

  // The answering end: the one-step parse equals the two steps.
  ClientRequest parsed;
  const bool ok = ParseClientRequest(text, parsed);
  std::wstring request;
  std::wstring reqId;
  std::wstring body;
  const bool twoSteps = ExtractRequest(text, request) && SplitRequestId(request, reqId, body);
  if (ok != twoSteps) std::abort();
  if (ok && (parsed.id != reqId || parsed.body != body)) std::abort();
  if (ok && parsed.id.size() + parsed.body.size() + kIdSeparator.size() + kMessageEnd.size() > text.size()) {
    std::abort();
  }

  // The message as a reply: framed with any id text, the asking end reads it
  // back whole when the id is a proper one.
  const std::wstring answer = FormatReply(text, std::to_wstring(id));
  if (AnswerReply(answer) != text || !AnswerMatchesId(answer, id)) std::abort();
  if (ok) {
    const std::wstring echoed = FormatReply(parsed.body, parsed.id);
    if (ParseMessageId(parsed.id) && AnswerReply(echoed) != parsed.body) std::abort();
  }

  // The message as an answer: the readers stay inside it.
  if (!IsPrefix(AnswerReply(text), text)) std::abort();
  (void)AnswerLeadingNumber(text);
  (void)AnswerCharAt(text, data[0]);
  if (AnswerStartsWith(text, text.substr(0, data[0])) != true) std::abort();

  // The message as a body: it survives the trip unless it holds the end mark.
  const std::wstring built = BuildClientRequest(id, text);
  ClientRequest back;
  if (!ParseClientRequest(built, back)) std::abort();
  if (ParseMessageId(back.id) != id) std::abort();
  if (text.find(kMessageEnd) == std::wstring::npos && back.body != text) std::abort();

  // The same input as the bytes the pipe delivers, odd length included.
  const std::string_view bytes(reinterpret_cast<const char*>(data + 5), size - 5);
  const std::wstring decoded = platform::text::Utf16LeToWide(bytes);
  if (AnswerCharAtUtf16Le(bytes, data[0] % 8) != AnswerCharAt(decoded, data[0] % 8)) std::abort();
  const std::string ansi = common::text::WideToAnsi(decoded);
  if (AnswerAnsiUtf16Le(bytes) != ansi) std::abort();
  const std::string rest = ansi.size() > 2 ? ansi.substr(2) : std::string();
  if (AnswerAnsiUtf16Le(bytes, 2, L'#') != rest.substr(0, rest.find('#'))) std::abort();
  const std::string built16 = BuildClientRequestUtf16Le(id, decoded);
  if (built16 != platform::text::WideToUtf16Le(BuildClientRequest(id, decoded))) std::abort();
  // The same bytes as an ANSI body in two pieces.
  const std::string_view narrow = bytes;
  const std::size_t cut = std::min<std::size_t>(data[0] % 16, narrow.size());
  const std::string fromAnsi = BuildClientRequestUtf16Le(id, {narrow.substr(0, cut), narrow.substr(cut)});
  if (fromAnsi != platform::text::WideToUtf16Le(BuildClientRequest(id, common::text::AnsiToWide(narrow)))) std::abort();
  if (ClientRequestBodyOfUtf16Le(id, fromAnsi) != common::text::AnsiToWide(narrow)) std::abort();
  return 0;
}
