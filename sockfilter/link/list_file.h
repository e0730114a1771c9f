// The list-transfer files the user's client hands its lists over in: read
// as the filtered program's user, then deleted.
#pragma once

#include <string>
#include <string_view>

namespace sockfilter {

// The text (UTF-16LE units) of the list file at `path`, which is deleted
// after. A link, a FIFO or anything but a regular file in its place, or a
// file over UserLists::kMaxListFileBytes, is not read (and not deleted):
// empty text.
std::wstring ReadListFile(std::wstring_view path);

}  // namespace sockfilter
