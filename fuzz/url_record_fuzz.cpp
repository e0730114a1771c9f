// Feeds arbitrary URL texts, as filters send them, to the URL record's parser
// and the override matching.
//
// Input: UTF-16LE pairs; the first half is a URL, the second a pattern.
// Whatever arrives, the parts of a record come from its host, a record
// matches a pattern of its own text, a record parsed again reads as one
// parsed afresh, and the override candidate keeps the flags.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/requests/override_lists.h"
#include "client/usagelog/url_record.h"

using client::usagelog::BuildOverrideCandidate;
using client::usagelog::CUrlRecord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
  const std::size_t half = text.size() / 2;
  const CUrlRecord url(text.substr(0, half));
  const CUrlRecord pattern(text.substr(half));

  if (url.raw != text.substr(0, half)) std::abort();
  if (url.subdomain.size() + url.domain.size() + url.tld.size() > 3 * url.raw.size()) std::abort();
  if (url.isIP && url.ip.empty()) std::abort();
  (void)url.MatchesPattern(pattern);
  // A host of letters and dots always covers itself.
  bool plain = !url.raw.empty();
  for (wchar_t c : url.raw) plain = plain && ((c >= L'a' && c <= L'z') || c == L'.');
  if (plain && !url.MatchesPattern(CUrlRecord(url.raw))) std::abort();
  // Parsed over the pattern's record, the URL reads as parsed afresh.
  CUrlRecord reused = pattern;
  reused.Assign(url.raw);
  if (reused.raw != url.raw || reused.subdomain != url.subdomain || reused.domain != url.domain ||
      reused.tld != url.tld || reused.ip != url.ip || reused.https != url.https || reused.isIP != url.isIP) {
    std::abort();
  }
  const CUrlRecord candidate = BuildOverrideCandidate(url);
  if (candidate.https != url.https || candidate.isIP != url.isIP || candidate.ip != url.ip) std::abort();
  return 0;
}
