#include "common/text/split.h"

#include "common/text/numbers.h"

namespace common::text {
namespace {

template <class Ch>
bool SplitByAnyT(std::basic_string_view<Ch> text, std::vector<std::basic_string<Ch>>& list,
                 std::basic_string_view<Ch> delimiters) {
  constexpr auto npos = std::basic_string_view<Ch>::npos;
  // Pieces are collected apart first: `text` may view one of the list's own
  // strings, which growing the list would move.
  std::vector<std::basic_string<Ch>> pieces;
  std::size_t start = text.find_first_not_of(delimiters);
  while (start != npos) {
    const std::size_t end = text.find_first_of(delimiters, start);
    pieces.emplace_back(text.substr(start, end == npos ? npos : end - start));
    if (end == npos) break;
    start = text.find_first_not_of(delimiters, end);
  }
  for (auto& piece : pieces) list.push_back(std::move(piece));
  return !list.empty();
}

template <class Ch>
void ReplaceAllT(std::basic_string<Ch>& text, std::basic_string_view<Ch> what,
                 std::basic_string_view<Ch> replacement) {
  if (text.empty() || what.empty() || replacement.empty()) return;
  std::basic_string<Ch> out;
  std::size_t from = 0;
  for (std::size_t pos = text.find(what); pos != std::basic_string<Ch>::npos; pos = text.find(what, from)) {
    out.append(text, from, pos - from);
    out.append(replacement);
    from = pos + what.size();
  }
  if (from == 0) return;
  out.append(text, from);
  text.swap(out);
}

}  // namespace

bool SplitByAny(std::wstring_view text, std::vector<std::wstring>& list, std::wstring_view delimiters) {
  return SplitByAnyT(text, list, delimiters);
}

bool SplitByAny(std::string_view text, std::vector<std::string>& list, std::string_view delimiters) {
  return SplitByAnyT(text, list, delimiters);
}

bool SplitAtFirst(std::wstring_view text, std::wstring_view separator, std::wstring& head, std::wstring& tail) {
  if (separator.empty()) return false;
  const std::size_t pos = text.find(separator);
  if (pos == std::wstring_view::npos) return false;
  // Both pieces are copied before either output changes: an output may be
  // the very string that `text` views.
  std::wstring before(text.substr(0, pos + 1));
  std::wstring after(text.substr(pos + separator.size()));
  head = std::move(before);
  tail = std::move(after);
  return true;
}

bool SplitPath(std::wstring_view path, std::wstring& folder, std::wstring& file) {
  const std::size_t pos = path.rfind(L'\\');
  if (pos == std::wstring_view::npos) return false;
  std::wstring before(path.substr(0, pos + 1));
  std::wstring after(path.substr(pos + 1));
  folder = std::move(before);
  file = std::move(after);
  return true;
}

bool SplitHostPort(std::wstring_view text, std::wstring& host, std::int32_t& port) {
  const std::size_t pos = text.rfind(L':');
  if (pos == std::wstring_view::npos) return false;
  const std::int32_t number = WStringToInt(text.substr(pos + 1));
  host.assign(text.substr(0, pos));
  port = number;
  return true;
}

bool SplitHostPort(std::wstring_view text, std::wstring& host, std::uint16_t& port) {
  std::int32_t wide = 0;
  if (!SplitHostPort(text, host, wide)) return false;
  port = static_cast<std::uint16_t>(wide);
  return true;
}

bool SplitCommandLine(std::wstring_view text, std::vector<std::wstring>& result) {
  std::vector<std::wstring> list;  // `text` may view one of `result`'s strings
  std::wstring token;
  bool quoted = false;
  for (wchar_t c : text) {
    if (c == L'"') {
      quoted = !quoted;
      token.push_back(c);
    } else if (c == L' ' && !quoted) {
      list.push_back(std::move(token));
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  if (!token.empty()) list.push_back(std::move(token));
  result.swap(list);
  return !result.empty();
}

void ReplaceAll(std::wstring& text, std::wstring_view what, std::wstring_view replacement) {
  ReplaceAllT(text, what, replacement);
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view replacement) {
  ReplaceAllT(text, what, replacement);
}

}  // namespace common::text
