#include "client/shell/bundle_candidates.h"

#include <algorithm>

#include "platform/text/codec.h"

namespace client::shell {

std::vector<std::string> BundleCandidates(const std::wstring& locale) {
  const std::string prefix = "ksdloc_";
  std::vector<std::string> names;
  if (!locale.empty()) {
    const std::string whole = platform::text::WideToUtf8(locale);
    names.push_back(prefix + whole);
    if (whole.size() > 2) names.push_back(prefix + whole.substr(0, 2));
  }
  names.push_back(prefix + "en");
  // The English bundle the product ships is the United States one.
  names.push_back(prefix + "en-US");
  std::vector<std::string> unique;
  for (const std::string& name : names) {
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
  }
  return unique;
}

}  // namespace client::shell
