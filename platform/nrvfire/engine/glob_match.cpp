#include "platform/nrvfire/engine/glob_match.h"

#include <cwctype>
#include <vector>

namespace platform::nrvfire {
namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

wchar_t Fold(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c - L'A' + L'a');
  if (c < 0x80) return c;
  return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

bool SameCharacter(wchar_t patternChar, wchar_t textChar) {
  if (IsSeparator(patternChar)) return IsSeparator(textChar);
  return Fold(patternChar) == Fold(textChar);
}

}  // namespace

bool WildcardMatch(std::wstring_view pattern, std::wstring_view text) {
  // reachable[i]: the pattern read so far can match text[0, i).
  const std::size_t n = text.size();
  std::vector<char> reachable(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  reachable[0] = 1;
  std::size_t p = 0;
  while (p < pattern.size()) {
    std::fill(next.begin(), next.end(), 0);
    const wchar_t c = pattern[p];
    if (c == L'*') {
      const bool across = p + 1 < pattern.size() && pattern[p + 1] == L'*';
      while (p < pattern.size() && pattern[p] == L'*') ++p;  // "***" is "**"
      bool open = false;
      for (std::size_t i = 0; i <= n; ++i) {
        if (reachable[i]) open = true;
        next[i] = open ? 1 : 0;
        if (!across && i < n && IsSeparator(text[i])) open = false;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        if (!reachable[i]) continue;
        const bool ok = c == L'?' ? !IsSeparator(text[i]) : SameCharacter(c, text[i]);
        if (ok) next[i + 1] = 1;
      }
      ++p;
    }
    reachable.swap(next);
  }
  return reachable[n] != 0;
}

}  // namespace platform::nrvfire
