#include "common/text/compare.h"
#include "resettool/profile_file.h"

#include <filesystem>
#include <system_error>

#include "platform/base/read_file.h"
#include "platform/logfile/append_file.h"

namespace resettool {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxProfileBytes = 1 << 20;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  auto text = platform::ReadFileToString(path, kMaxProfileBytes);
  if (!text) return lines;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int FindProfileKey(const std::vector<std::string>& lines, std::string_view section, std::string_view key,
                   int* sectionEnd) {
  bool inSection = false;
  int found = -1;
  if (sectionEnd != nullptr) *sectionEnd = -1;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = Trim(lines[n]);
    if (!line.empty() && line.front() == '[') {
      const std::size_t close = line.find(']');
      const bool match = close != std::string_view::npos && common::text::EqualsNoCase(Trim(line.substr(1, close - 1)), section);
      if (inSection && !match) break;
      inSection = match;
      if (inSection && sectionEnd != nullptr) *sectionEnd = static_cast<int>(n + 1);
      continue;
    }
    if (!inSection) continue;
    if (sectionEnd != nullptr && !line.empty()) *sectionEnd = static_cast<int>(n + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (found < 0 && common::text::EqualsNoCase(Trim(line.substr(0, equals)), key)) found = static_cast<int>(n);
  }
  return found;
}

std::string StructText(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  std::uint8_t sum = 0;
  for (std::size_t n = 0; n < size; ++n) {
    text.push_back(kDigits[data[n] >> 4]);
    text.push_back(kDigits[data[n] & 15]);
    sum = static_cast<std::uint8_t>(sum + data[n]);
  }
  text.push_back(kDigits[sum >> 4]);
  text.push_back(kDigits[sum & 15]);
  return text;
}

std::optional<std::vector<std::uint8_t>> ParseStructText(std::string_view text, std::size_t size) {
  if (text.size() != 2 * size + 2) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t sum = 0;
  for (std::size_t n = 0; n + 1 < text.size(); n += 2) {
    const int high = HexDigit(text[n]);
    const int low = HexDigit(text[n + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(high << 4 | low);
    if (n / 2 == size) {
      if (byte != sum) return std::nullopt;
    } else {
      bytes.push_back(byte);
      sum = static_cast<std::uint8_t>(sum + byte);
    }
  }
  return bytes;
}

bool ProfileFile::Exists() const {
  std::error_code error;
  return fs::symlink_status(m_path, error).type() == fs::file_type::regular;
}

std::optional<std::string> ProfileFile::GetString(std::string_view section, std::string_view key) const {
  const auto lines = ReadLines(m_path);
  const int at = FindProfileKey(lines, section, key, nullptr);
  if (at < 0) return std::nullopt;
  const std::string_view line = lines[static_cast<std::size_t>(at)];
  std::string_view value = Trim(line.substr(line.find('=') + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::optional<std::vector<std::uint8_t>> ProfileFile::GetStruct(std::string_view section, std::string_view key,
                                                                std::size_t size) const {
  const auto text = GetString(section, key);
  if (!text) return std::nullopt;
  return ParseStructText(*text, size);
}

DWORD ProfileFile::SetString(std::string_view section, std::string_view key, std::string_view value) {
  const std::string text(value);
  return Write(section, key, &text);
}

DWORD ProfileFile::SetStruct(std::string_view section, std::string_view key, const std::uint8_t* data,
                             std::size_t size) {
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  const std::string text = StructText(data, size);
  return Write(section, key, &text);
}

DWORD ProfileFile::DeleteKey(std::string_view section, std::string_view key) { return Write(section, key, nullptr); }

DWORD ProfileFile::Write(std::string_view section, std::string_view key, const std::string* value) {
  if (section.empty() || key.empty() || key.find_first_of("=\r\n[") != std::string_view::npos ||
      (value != nullptr && value->find_first_of("\r\n") != std::string::npos)) {
    return ERROR_INVALID_PARAMETER;
  }
  auto lines = ReadLines(m_path);
  int sectionEnd = -1;
  const int at = FindProfileKey(lines, section, key, &sectionEnd);
  const std::string entry = value == nullptr ? std::string() : std::string(key) + "=" + *value;
  if (at >= 0) {
    if (value == nullptr) {
      lines.erase(lines.begin() + at);
    } else {
      lines[static_cast<std::size_t>(at)] = entry;
    }
  } else if (value == nullptr) {
    return ERROR_SUCCESS;
  } else if (sectionEnd >= 0) {
    lines.insert(lines.begin() + sectionEnd, entry);
  } else {
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(entry);
  }
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  const fs::path temporary = m_path.string() + ".new";
  std::error_code error;
  fs::remove(temporary, error);
  platform::AppendFile out;
  if (!out.Open(temporary, true) || !out.Append(text)) {
    fs::remove(temporary, error);
    return ERROR_CANTWRITE;
  }
  out.Close();
  fs::rename(temporary, m_path, error);
  return error ? ERROR_CANTWRITE : ERROR_SUCCESS;
}

}  // namespace resettool
