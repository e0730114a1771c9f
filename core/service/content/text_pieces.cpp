#include "core/service/content/text_pieces.h"

#include <algorithm>

namespace core::service {

std::vector<std::wstring> SplitAtBlanks(std::wstring_view text) {
  std::vector<std::wstring> pieces;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(L' ', begin);
    if (end == std::wstring_view::npos) end = text.size();
    if (end > begin) pieces.emplace_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return pieces;
}

std::size_t CountBlankPieces(std::wstring_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), L' ')) + 1;
}

}  // namespace core::service
