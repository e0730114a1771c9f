// Keeping one data file current with the web service: compare, download,
// write and store, as one step under a lock on the file. The lock is the
// member's own (".<file>.lock" beside the file, 0600); when it cannot be
// taken nothing is downloaded or stored and the failure is reported.
//
// A file is downloaded again unless its check value still matches and its
// stored version (and, for the dictionaries, its locale) is the one wanted.
// A download replaces the file whole (temporary file, flush, rename); only
// then is its check value stored, and after that its version, so a crash at
// any point leaves either the old state or a file that the next refresh
// downloads again. A failed download keeps the previous file and stores
// nothing, so the next refresh tries again; the failure is reported through
// the notice sink, never shown while the caller holds its locks.
//
// Every reader of a data file (its section readers and its check value)
// goes through ReadDataFile: the data folder is shared, so whatever stands
// at a list's name is outside input.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/win_types.h"

namespace client::settings {

// No list the web service sends comes near this; a data file beyond it is
// not one of ours.
inline constexpr std::size_t kMaxDataFileBytes = std::size_t{32} << 20;

// Fetches the file's text; true on success.
using FetchText = std::function<bool(std::wstring& text)>;

// Where failed downloads are reported (the user-interface queue in the
// client). The text names the file that could not be fetched.
using NoticeSink = std::function<void(const std::wstring& text)>;
void SetDataFileNoticeSink(NoticeSink sink);

// True when the file was current or was downloaded and stored; false when the
// lock, the download or the write failed (the old file and values stay as
// they were).
bool RefreshDataFile(const std::filesystem::path& path, bool scrambled, const wchar_t* checkName,
                     const wchar_t* versionName, const std::wstring& extra, DWORD wantedVersion,
                     const FetchText& fetch, const std::optional<std::wstring>& wantedLocale = std::nullopt,
                     const wchar_t* localeName = nullptr);

// The bytes of a data file: only a regular file, never reached through a
// link in its place, of at most kMaxDataFileBytes, read without ever
// waiting. Anything else standing at the name (a FIFO, a link, a device, a
// folder, a file past the bound) is reported through the notice sink and the
// log and replaced by an empty file, as a failed download leaves a list, so
// that no reader meets it again and the next refresh downloads the list
// anew. False when nothing was read: the file is missing, unreadable or bad.
bool ReadDataFile(const std::filesystem::path& path, std::string& bytes);

// Writes `text` as the file's content, plain (UTF-16LE units) or scrambled,
// replacing it atomically. False when it could not be written.
bool WriteDataFileText(const std::filesystem::path& path, const std::wstring& text, bool scrambled);

}  // namespace client::settings
