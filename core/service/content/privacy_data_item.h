// PrivacyDataItem: one of the user's private data (a name, a number, an
// address) with the rule by which it counts as present in a text:
//
//   mode 1: all its blank-separated pieces, in order, within 100 characters;
//   mode 2: all its characters, in order, within L + (L + 1) / 2 characters
//           (L its length), which finds a number written with separators;
//   mode 3: at least 60 % of its pieces, in order, within 100 characters;
//   any other mode never matches.
//
// "In order within W" is decided by CountPartsInWindow below; the text is a
// lower-cased copy, and the parts are compared as received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::service {

struct PrivacyDataItem {
  std::wstring text;
  std::int32_t mode = 0;
  // Mode 2: each character; other modes: the pieces between blanks, empty
  // ones left out.
  std::vector<std::wstring> parts;
  // Mode 2: the number of characters; other modes: the number of pieces
  // between blanks, empty ones included.
  std::size_t pieceCount = 0;

  // The item of `text` in `mode`; none when it has no part, since an item
  // without parts would be found in every text.
  static std::optional<PrivacyDataItem> Make(std::wstring_view text, std::int32_t mode);

  // The window of its mode (0 for a mode that never matches).
  std::size_t Window() const;
  // Whether `count` parts found in order are enough for the mode.
  bool Enough(std::size_t count) const;

  // How many parts stand in order within `window` characters of the first:
  // the first part is looked for from `start` on, each later one from one
  // character past where the previous one stands. When a later part stands
  // more than `window` characters after the first, the count starts over
  // with the first part looked for one character past its last place. The
  // count ends at the first part not found at all.
  //
  // Straightforward and slow on long texts with many near misses;
  // PrivacyItemSearch gives the same counts in time near linear in the text.
  std::size_t CountPartsInWindow(std::wstring_view text, std::size_t start, std::size_t window) const;
  // The mode's rule on a lower-cased text, through CountPartsInWindow.
  bool Occurs(std::wstring_view loweredText) const;
};

}  // namespace core::service
