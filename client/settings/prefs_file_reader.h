// Line readers of the data files. A file is a set of sections: a header line
// such as "[ports]" and its entry lines up to the first empty line or the end
// of the file. Headers are found from the start of the file, without regard
// to case; the first occurrence counts.
//
// CPrefsFileReader reads a plain file: lines end at a line feed alone, so a
// carriage return before it stays in the line. CEncryptedPrefsFileReader
// reads a scrambled file, where a stored carriage return also ends a line.
// A reader is a local object of the function that reads a file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <sstream>
#include <string>

namespace client::settings {

class CPrefsFileReader {
 public:
  CPrefsFileReader() = default;
  virtual ~CPrefsFileReader() = default;
  CPrefsFileReader(const CPrefsFileReader&) = delete;
  CPrefsFileReader& operator=(const CPrefsFileReader&) = delete;

  // False when already open (the reader is left as it is) or when the file
  // cannot be read; the file is read as ReadDataFile reads it
  // (data_file_refresh.h), so a bad one is also reported and replaced.
  bool Open(const std::filesystem::path& path);
  bool IsOpen() const { return m_open; }

  virtual bool SeekSection(const std::wstring& header);
  // False at the end of the file; true for every line read, empty ones too.
  virtual bool ReadLine(std::wstring& line);

 protected:
  bool m_open = false;
  std::wstring m_text;       // plain: the file's characters
  std::size_t m_position = 0;
  std::istringstream m_raw;  // scrambled: the file's bytes
};

class CEncryptedPrefsFileReader : public CPrefsFileReader {
 public:
  bool SeekSection(const std::wstring& header) override;
  bool ReadLine(std::wstring& line) override;
};

// The section loop of every reader: seeks `header` and hands each entry line
// to `parse`, up to the first empty line or the end of the file.
void ForEachSectionLine(CPrefsFileReader& reader, const std::wstring& header,
                        const std::function<void(const std::wstring&)>& parse);

// The fields of an entry line. A missing first comma gives an empty first
// field; a missing second comma an empty middle field; the last field is then
// the whole rest (the whole line when there is no comma at all).
struct SplitLine {
  std::wstring first, middle, rest;
};
// Split at the first comma only: first and rest (middle empty).
SplitLine SplitAtFirstComma(const std::wstring& line);
// Split at the first and second comma.
SplitLine SplitAtTwoCommas(const std::wstring& line);

// Whether a line of `lineUser` belongs to the profile of `profileUser`:
// "*" lines (when `starLinesCount`), every line for the default profile "*",
// and the profile's own lines, names compared without regard to case.
bool LineBelongsTo(const std::wstring& lineUser, const std::wstring& profileUser, bool starLinesCount);

// Decimal value at the start of the text (blanks skipped, optional sign), 0
// without digits.
int DecimalValue(const std::wstring& text);

}  // namespace client::settings
