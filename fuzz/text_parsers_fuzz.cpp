// The text readers that see outside input: command lines, URLs and their
// parameters, base64, dotted quads, certificate descriptions and dates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/base64.h"
#include "common/text/compare.h"
#include "common/text/conversions.h"
#include "common/text/labelled_date.h"
#include "common/text/split.h"
#include "common/text/text_lines.h"
#include "common/text/url.h"

using namespace common::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string narrow(reinterpret_cast<const char*>(data), size);
  const std::wstring wide = NarrowBytesToWide(narrow.data(), narrow.size());

  std::vector<std::wstring> tokens;
  SplitCommandLine(wide, tokens);
  std::size_t total = 0;
  for (const auto& t : tokens) total += t.size();
  if (total > wide.size()) std::abort();

  const std::string host = GetUrlHost(narrow);
  if (host.size() > narrow.size()) std::abort();
  (void)GetUrlHost(std::wstring_view(wide));
  // The first few bytes name the parameter; the rest is the URL.
  const std::size_t split = size > 0 ? data[0] % 8 : 0;
  if (split < narrow.size()) (void)GetUrlParameter(narrow.substr(split), narrow.substr(0, split));
  (void)GetUrlParameter(narrow, "q");

  const std::string decoded = Base64Decode(narrow);
  if (decoded.size() > size * 3 / 4 + 2) std::abort();

  std::uint8_t b[4];
  (void)ParseDottedQuad(wide, b[0], b[1], b[2], b[3]);
  (void)DottedQuadToAddress(wide);

  CTextLines lines;
  lines.SetText(narrow.data(), narrow.size());
  (void)lines.GetLineBeforeIssuer();

  const LabelledDate date = ParseLabelledDate(wide);
  if (date.valid && !(date.date > -700000 && date.date < 3000000)) std::abort();
  if (!date.valid && date.date != 0 && date.date != -1) std::abort();

  std::wstring host2;
  std::int32_t port = 0;
  (void)SplitHostPort(wide, host2, port);
  std::wstring replaced = wide;
  ReplaceAll(replaced, L"%", L"%25");
  if (CountOccurrences(L"%25", replaced) < CountOccurrences(L"%", wide)) std::abort();
  (void)FindNoCase(wide, L"http");
  return 0;
}
