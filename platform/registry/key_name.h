// Key and value names: how they compare, which key paths are acceptable, and
// the file-system entry under which each name is stored.
//
// Names compare without regard to case and keep the spelling they were
// created with. The comparison maps each character to upper case through a
// fixed table (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the
// full-width Latin letters) rather than through the C library, so that the
// stored entry names never change with the locale or a library upgrade.
//
// An entry name is a prefix ('k' for a sub-key folder, 'v' for a value file)
// followed by the folded name with every character outside [A-Z0-9_-]
// escaped ("%hh", "%uhhhh", "%Uhhhhhhhh"). Entry names are therefore never
// ".", ".." or hold "/", whatever the name holds. A name whose escaped form
// would be too long for the file system is stored under the prefix, '#' and
// the first 128 bits of its SHA-256 in hex; the stored file keeps the name
// itself, which readers compare. Entries starting with '@' belong to the
// store itself (the key's own record, temporary files, the lock, the
// generation counter).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::registry {

inline constexpr char kSubKeyPrefix = 'k';
inline constexpr char kValuePrefix = 'v';
inline constexpr char kStorePrefix = '@';

wchar_t FoldChar(wchar_t c);
std::wstring FoldName(std::wstring_view name);
bool NamesEqual(std::wstring_view a, std::wstring_view b);
// Orders names case-insensitively; names equal that way by their spelling.
bool NameLess(std::wstring_view a, std::wstring_view b);

// Whether the name comes back unchanged from its UTF-16 form, in which the
// store keeps it: no value above U+10FFFF, and no high surrogate followed by
// a low one (the two units would come back joined as one character). A lone
// surrogate is kept as it is.
bool SurvivesUtf16(std::wstring_view name);
// One key name: 1 to 255 characters, no backslash or "/", not "." or "..",
// and SurvivesUtf16.
bool IsValidKeyName(std::wstring_view name);
// Splits a sub-key path ("A\B\C") into its names. Empty text gives no names;
// one trailing backslash is allowed. A leading backslash gives
// ERROR_BAD_PATHNAME, an empty inner part or an invalid name
// ERROR_INVALID_PARAMETER.
LSTATUS SplitKeyPath(std::wstring_view path, std::vector<std::wstring>& names);

std::string SubKeyEntry(std::wstring_view name);
std::string ValueEntry(std::wstring_view name);
// True for entry names that this store never makes for a sub-key or value.
inline bool IsStoreEntry(std::string_view entry) {
  return entry.empty() || (entry[0] != kSubKeyPrefix && entry[0] != kValuePrefix);
}

}  // namespace platform::registry
