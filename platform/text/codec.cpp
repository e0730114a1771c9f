#include "platform/text/codec.h"
#include "platform/text/utf16le_append.h"

#include <array>
#include <cstdint>

namespace platform::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// wchar_t is signed on this platform; a negative value is never a code point.
constexpr char32_t ToCodePoint(wchar_t ch) { return static_cast<char32_t>(static_cast<std::uint32_t>(ch)); }

constexpr bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
constexpr bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Windows-1252 as Windows itself maps it, so text that leaves as "ANSI" reads
// the same whatever locale this machine runs in. The five bytes the code page
// leaves undefined map to the C1 controls of the same value.
constexpr std::array<char16_t, 256> kCp1252 = [] {
  std::array<char16_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<char16_t>(i);
  constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
  };
  for (int i = 0; i < 32; ++i) t[0x80 + i] = kHigh[i];
  return t;
}();

void AppendUtf16Unit(std::string& out, char32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

template <class Emit>
void ForEachUtf16Unit(std::wstring_view text, Emit emit) {
  for (wchar_t wc : text) {
    char32_t c = ToCodePoint(wc);
    if (c > kMaxCodePoint) c = kReplacement;
    if (c > 0xFFFF) {
      c -= 0x10000;
      emit(static_cast<char16_t>(0xD800 + (c >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(c));
    }
  }
}

template <class Unit>
std::wstring DecodeUtf16(std::size_t count, Unit unitAt) {
  std::wstring out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char32_t u = unitAt(i);
    if (IsHighSurrogate(u) && i + 1 < count) {
      char32_t next = unitAt(i + 1);
      if (IsLowSurrogate(next)) {
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00)));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}

}  // namespace

std::string WideToUtf16Le(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  AppendWideToUtf16Le(out, text);
  return out;
}

// Nearly every message is text of the basic plane with no surrogate pair to
// make (most of it ASCII): each character is its own unit. Such text takes
// two plain loops, a check and a copy, which the compiler turns into vector
// code; the first other character sends it the unit-by-unit way.
void AppendWideToUtf16Le(std::string& out, std::wstring_view text) {
  std::uint32_t above = 0;
  for (wchar_t wc : text) above |= static_cast<std::uint32_t>(wc) >> 16;
  if (above != 0) {
    ForEachUtf16Unit(text, [&](char16_t u) { AppendUtf16Unit(out, u); });
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + 2 * text.size());
  auto* to = reinterpret_cast<unsigned char*>(out.data() + at);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<std::uint32_t>(text[i]);
    to[2 * i] = static_cast<unsigned char>(unit & 0xFF);
    to[2 * i + 1] = static_cast<unsigned char>(unit >> 8);
  }
}

std::wstring Utf16LeToWide(std::string_view bytes) {
  return DecodeUtf16(bytes.size() / 2, [&](std::size_t i) {
    auto lo = static_cast<unsigned char>(bytes[2 * i]);
    auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    return static_cast<char32_t>(lo | (hi << 8));
  });
}

std::u16string WideToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  ForEachUtf16Unit(text, [&](char16_t u) { out.push_back(u); });
  return out;
}

std::wstring Utf16ToWide(std::u16string_view units) {
  return DecodeUtf16(units.size(), [&](std::size_t i) { return static_cast<char32_t>(units[i]); });
}

std::size_t Utf16Length(std::wstring_view text) {
  std::size_t n = 0;
  for (wchar_t wc : text) {
    char32_t c = ToCodePoint(wc);
    n += (c > 0xFFFF && c <= kMaxCodePoint) ? 2 : 1;
  }
  return n;
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    char32_t c = ToCodePoint(wc);
    if (c > kMaxCodePoint || IsSurrogate(c)) c = kReplacement;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Follows the Unicode "maximal subpart" practice: a broken sequence yields one
// U+FFFD for the bytes that could still have started a valid character, and
// decoding resumes at the first byte that could not.
std::wstring Utf8ToWide(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = byteAt(i);
    if (b < 0x80) {
      out.push_back(static_cast<wchar_t>(b));
      ++i;
      continue;
    }
    int need = 0;
    char32_t c = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;          // overlong
      if (b == 0xED) hi = 0x9F;          // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      c = b & 0x07;
      if (b == 0xF0) lo = 0x90;          // overlong
      if (b == 0xF4) hi = 0x8F;          // above U+10FFFF
    } else {
      out.push_back(static_cast<wchar_t>(kReplacement));
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      unsigned char cb = byteAt(j);
      unsigned char min = k == 0 ? lo : 0x80;
      unsigned char max = k == 0 ? hi : 0xBF;
      if (cb < min || cb > max) {
        ok = false;
        break;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    out.push_back(static_cast<wchar_t>(ok ? c : kReplacement));
    i = j;
  }
  return out;
}

wchar_t Cp1252ByteToWide(unsigned char byte) { return static_cast<wchar_t>(kCp1252[byte]); }

int WideToCp1252Byte(wchar_t ch) {
  char32_t c = ToCodePoint(ch);
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (int b = 0x80; b < 0xA0; ++b) {
    if (kCp1252[b] == c) return b;
  }
  return -1;
}

std::string WideToCp1252(std::wstring_view text, char fallback) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    int b = WideToCp1252Byte(wc);
    out.push_back(b < 0 ? fallback : static_cast<char>(b));
  }
  return out;
}

std::wstring Cp1252ToWide(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char b : bytes) out.push_back(Cp1252ByteToWide(static_cast<unsigned char>(b)));
  return out;
}

}  // namespace platform::text
