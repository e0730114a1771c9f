// The names of the resource bundles ("ksdloc_" and a language part) a
// program of the suite tries for a locale, in order: the whole locale, its
// two-letter language, then English, the United States bundle last, since
// that is the English bundle the product ships. The client's start and the
// configuration tool's start-menu link try the same.
#pragma once

#include <string>
#include <vector>

namespace client::shell {

std::vector<std::string> BundleCandidates(const std::wstring& locale);

}  // namespace client::shell
