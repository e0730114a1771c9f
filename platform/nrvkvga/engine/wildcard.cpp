#include "platform/nrvkvga/engine/wildcard.h"

#include <vector>

namespace platform::kvg {
namespace {

wchar_t Upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

}  // namespace

bool MatchPattern(std::wstring_view pattern, std::wstring_view text) {
  // reach[j]: the pattern so far can end right before text[j]. One pass per
  // pattern element keeps the work at pattern length times text length.
  std::vector<char> reach(text.size() + 1, 0), next(text.size() + 1, 0);
  reach[0] = 1;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    std::fill(next.begin(), next.end(), 0);
    if (pattern[i] == L'*') {
      const bool any = i + 1 < pattern.size() && pattern[i + 1] == L'*';
      if (any) ++i;
      // "**\" stands for any number of whole folders, none included.
      if (any && i + 1 < pattern.size() && pattern[i + 1] == L'\\') {
        ++i;
        bool seen = false;
        for (std::size_t j = 0; j <= text.size(); ++j) {
          if (reach[j]) {
            seen = true;
            next[j] = 1;
          }
          if (seen && j < text.size() && text[j] == L'\\') next[j + 1] = 1;
        }
        reach.swap(next);
        continue;
      }
      bool open = false;
      for (std::size_t j = 0; j <= text.size(); ++j) {
        if (reach[j]) open = true;
        if (open) next[j] = 1;
        if (j < text.size() && !any && text[j] == L'\\') open = false;
      }
    } else {
      for (std::size_t j = 0; j < text.size(); ++j) {
        if (reach[j] && Upper(pattern[i]) == Upper(text[j])) next[j + 1] = 1;
      }
    }
    reach.swap(next);
  }
  return reach[text.size()] != 0;
}

}  // namespace platform::kvg
