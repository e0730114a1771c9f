#include "common/fieldtext/scrambled_file.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/base/read_file.h"
#include "common/fieldtext/scramble.h"
#include "platform/text/codec.h"

namespace common::fieldtext {

namespace {

constexpr char16_t kLineFeed = 10;
constexpr char16_t kCarriageReturn = 13;

// One stored unit; false at the end of the file, on a final odd byte and on a
// read error (also from a stream that throws on failure).
bool ReadStoredUnit(std::istream& in, char16_t& unit) {
  char bytes[2];
  try {
    in.read(bytes, 2);
  } catch (const std::ios_base::failure&) {
    return false;
  }
  if (in.gcount() != 2) return false;
  unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[0]) | (static_cast<unsigned char>(bytes[1]) << 8));
  return true;
}

// Every byte of the file; false when it cannot be opened or read.
bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes) {
  auto content = platform::ReadFileToString(path);
  if (!content) return false;
  bytes = std::move(*content);
  return true;
}

// Writes `bytes` to a new file beside `path` and moves it over `path`, so a
// failure part-way never leaves the only copy of a list destroyed.
bool ReplaceFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path temporary = path;
  temporary += L".unscrambled";
  {
    std::ofstream out(temporary, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (out.fail()) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

}  // namespace

std::string ScrambledLineBytes(std::wstring_view text) {
  const std::u16string units = platform::text::WideToUtf16(text);
  std::string bytes;
  bytes.reserve(2 * units.size());
  for (char16_t u : units) {
    const char16_t stored = ScrambleUnit(u);
    bytes.push_back(static_cast<char>(stored & 0xFF));
    bytes.push_back(static_cast<char>(stored >> 8));
  }
  return bytes;
}

void WriteScrambledLine(std::ostream& out, std::wstring_view text) {
  const std::string bytes = ScrambledLineBytes(text);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool ReadScrambledLine(std::istream& in, std::wstring& line) {
  line.clear();
  std::u16string units;
  bool lineEnded = false;
  while (!lineEnded && in.good()) {
    char16_t stored = 0;
    if (!ReadStoredUnit(in, stored)) continue;
    const char16_t unit = ScrambleUnit(stored);
    if (unit == kLineFeed || unit == kCarriageReturn) {
      lineEnded = true;
    } else {
      units.push_back(unit);
    }
  }
  // Characters beyond U+FFFF were stored as surrogate pairs.
  line = platform::text::Utf16ToWide(units);
  // A last line without a line end is still a line: a caller that reads
  // while the answer is true must not lose it.
  return lineEnded || !units.empty();
}

void ReadScrambledByteFile(std::istream& in, std::wstring& text) {
  char piece[4096];
  for (;;) {
    try {
      in.read(piece, sizeof piece);
    } catch (const std::ios_base::failure&) {
    }
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    for (std::size_t i = 0; i < got; ++i) text.push_back(static_cast<wchar_t>(255 - static_cast<unsigned char>(piece[i])));
  }
}

bool UnscrambleFileTo(const std::filesystem::path& path, const std::filesystem::path& target) {
  std::string stored;
  if (!ReadWholeFile(path, stored)) return false;
  // Zero bytes are taken for the high bytes of units below 256 and dropped,
  // so one reader serves files scrambled a unit or a byte at a time.
  std::wstring plain;
  plain.reserve(stored.size());
  for (char b : stored) {
    if (b != 0) plain.push_back(static_cast<wchar_t>(255 - static_cast<unsigned char>(b)));
  }
  return ReplaceFile(target.empty() ? path : target, platform::text::WideToUtf16Le(plain));
}

bool UnscrambleFileInPlace(const std::filesystem::path& path) { return UnscrambleFileTo(path, {}); }

}  // namespace common::fieldtext
