// A Windows-style profile file ("log.ini"): "[Section]" lines and "key=value"
// lines, names matched without regard to case, with the profile-struct form
// of binary values (the bytes as upper-case hexadecimal digits followed by
// the two digits of their byte sum, which a read checks). The file is text
// in UTF-8; the values this system keeps in it are ASCII.
//
// Reads take the file as it is now; writes replace it whole through a new
// file renamed into place, never through a link in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace resettool {

class ProfileFile {
 public:
  explicit ProfileFile(std::filesystem::path path) : m_path(std::move(path)) {}

  const std::filesystem::path& path() const { return m_path; }
  bool Exists() const;

  // The value text, or nothing when the file, section or key is missing.
  std::optional<std::string> GetString(std::string_view section, std::string_view key) const;
  // The bytes of a struct entry of exactly `size` bytes with a good byte sum;
  // nothing otherwise.
  std::optional<std::vector<std::uint8_t>> GetStruct(std::string_view section, std::string_view key,
                                                     std::size_t size) const;

  // 0 or a system error. A missing section is added at the end.
  DWORD SetString(std::string_view section, std::string_view key, std::string_view value);
  DWORD SetStruct(std::string_view section, std::string_view key, const std::uint8_t* data, std::size_t size);
  DWORD DeleteKey(std::string_view section, std::string_view key);

 private:
  DWORD Write(std::string_view section, std::string_view key, const std::string* value);
  std::filesystem::path m_path;
};

// The text parse shared by reading and rewriting: the index of the key's
// line in `lines`, or -1; `sectionEnd` gets the line after the section's
// last line, or -1 when the section is missing.
int FindProfileKey(const std::vector<std::string>& lines, std::string_view section, std::string_view key,
                   int* sectionEnd);

// The profile-struct text of bytes, and its reading (nothing for a bad
// length, digit or sum).
std::string StructText(const std::uint8_t* data, std::size_t size);
std::optional<std::vector<std::uint8_t>> ParseStructText(std::string_view text, std::size_t size);

}  // namespace resettool
