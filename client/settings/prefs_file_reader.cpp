#include "client/settings/prefs_file_reader.h"

#include <cwctype>

#include "client/settings/data_file_refresh.h"
#include "client/settings/utf16.h"
#include "common/fieldtext/scrambled_file.h"
#include "common/text/compare.h"

namespace client::settings {

bool CPrefsFileReader::Open(const std::filesystem::path& path) {
  if (m_open) return false;
  std::string bytes;
  if (!ReadDataFile(path, bytes)) return false;
  m_text = FromUtf16Bytes(bytes);
  m_raw.str(std::move(bytes));
  m_position = 0;
  m_open = true;
  return true;
}

bool CPrefsFileReader::SeekSection(const std::wstring& header) {
  if (!m_open) return false;
  m_position = 0;
  std::wstring line;
  while (ReadLine(line)) {
    if (common::text::EqualsNoCase(line, header)) return true;
  }
  return false;
}

bool CPrefsFileReader::ReadLine(std::wstring& line) {
  line.clear();
  if (!m_open || m_position >= m_text.size()) return false;
  const std::size_t end = m_text.find(L'\n', m_position);
  if (end == std::wstring::npos) {
    line = m_text.substr(m_position);
    m_position = m_text.size();
  } else {
    line = m_text.substr(m_position, end - m_position);
    m_position = end + 1;
  }
  return true;
}

bool CEncryptedPrefsFileReader::SeekSection(const std::wstring& header) {
  if (!m_open) return false;
  m_raw.clear();
  m_raw.seekg(0);
  std::wstring line;
  while (ReadLine(line)) {
    if (common::text::EqualsNoCase(line, header)) return true;
  }
  return false;
}

bool CEncryptedPrefsFileReader::ReadLine(std::wstring& line) {
  line.clear();
  if (!m_open) return false;
  return common::fieldtext::ReadScrambledLine(m_raw, line);
}

void ForEachSectionLine(CPrefsFileReader& reader, const std::wstring& header,
                        const std::function<void(const std::wstring&)>& parse) {
  if (!reader.SeekSection(header)) return;
  std::wstring line;
  while (reader.ReadLine(line) && !line.empty()) parse(line);
}

SplitLine SplitAtFirstComma(const std::wstring& line) {
  SplitLine out;
  const std::size_t comma = line.find(L',');
  if (comma == std::wstring::npos) {
    out.rest = line;
  } else {
    out.first = line.substr(0, comma);
    out.rest = line.substr(comma + 1);
  }
  return out;
}

SplitLine SplitAtTwoCommas(const std::wstring& line) {
  SplitLine out = SplitAtFirstComma(line);
  const std::wstring tail = out.rest;
  const std::size_t comma = tail.find(L',');
  if (comma != std::wstring::npos) {
    out.middle = tail.substr(0, comma);
    out.rest = tail.substr(comma + 1);
  }
  return out;
}

bool LineBelongsTo(const std::wstring& lineUser, const std::wstring& profileUser, bool starLinesCount) {
  if (starLinesCount && lineUser == L"*") return true;
  if (profileUser == L"*") return true;
  return common::text::EqualsNoCase(lineUser, profileUser);
}

int DecimalValue(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    if (value > 0x7FFFFFFFLL) {
      value = 0x80000000LL;
      break;
    }
  }
  if (negative) value = -value;
  if (value > 0x7FFFFFFFLL) value = 0x7FFFFFFFLL;
  return static_cast<int>(value);
}

}  // namespace client::settings
