// Downloading one file over HTTP or HTTPS into a folder. The file appears
// whole or not at all: the body goes to a temporary file beside it, which is
// renamed to the file's name only when the whole body of a 200 answer has
// arrived, and removed otherwise.
#pragma once

#include <string>
#include <string_view>

namespace client::server {

// True when `name` may name a file in a folder: not empty, not "." or "..",
// and without "/", "\", NUL or control characters.
bool IsSafeDownloadName(std::wstring_view name);

// The last segment of the URL's path, without query or fragment; empty when
// the URL has no path.
std::wstring DownloadNameFromUrl(std::wstring_view url);

// Fetches `url` into `folder`. An empty `fileName` becomes the URL's last path
// segment (and the caller sees it). False, with no file written, for a scheme
// other than http and https, a URL that cannot be split, an unsafe name, a
// status other than 200, a transfer that breaks off or stalls, or a file that
// cannot be written.
bool DownloadUrlToFile(std::wstring_view url, const std::wstring& folder, std::wstring& fileName);

}  // namespace client::server
