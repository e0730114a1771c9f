#include "tools/ksreg/value_text.h"

#include <cstring>
#include <cwchar>

#include "platform/registry/key_name.h"
#include "platform/text/codec.h"

namespace ksreg {
namespace {

constexpr wchar_t kHexUpper[] = L"0123456789ABCDEF";
constexpr wchar_t kHexLower[] = L"0123456789abcdef";

std::wstring AsText(const std::string& data) {
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  return text;
}

std::string AsData(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::wstring Hex(unsigned long long v) {
  std::wstring digits;
  do {
    digits.insert(digits.begin(), kHexLower[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return L"0x" + digits;
}

bool ParseNumber(std::wstring_view text, unsigned long long max, unsigned long long& out) {
  int base = 10;
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 20) return false;
  unsigned long long v = 0;
  for (wchar_t c : text) {
    int d = -1;
    if (c >= L'0' && c <= L'9')
      d = c - L'0';
    else if (base == 16 && c >= L'a' && c <= L'f')
      d = c - L'a' + 10;
    else if (base == 16 && c >= L'A' && c <= L'F')
      d = c - L'A' + 10;
    if (d < 0 || d >= base) return false;
    if (v > (max - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  out = v;
  return true;
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// "hex:01,02,..." with regedit's line wrapping.
std::wstring HexList(std::wstring prefix, const std::string& bytes) {
  std::wstring out = std::move(prefix);
  std::size_t column = out.size();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out += kHexLower[b >> 4];
    out += kHexLower[b & 0xF];
    column += 2;
    if (i + 1 < bytes.size()) {
      out += L',';
      ++column;
      if (column > 76) {
        out += L"\\\n  ";
        column = 2;
      }
    }
  }
  return out;
}

std::wstring Quote(const std::wstring& text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    if (c == L'\\' || c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

}  // namespace

std::wstring TypeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return L"REG_NONE";
    case REG_SZ:
      return L"REG_SZ";
    case REG_EXPAND_SZ:
      return L"REG_EXPAND_SZ";
    case REG_BINARY:
      return L"REG_BINARY";
    case REG_DWORD:
      return L"REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
      return L"REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
      return L"REG_LINK";
    case REG_MULTI_SZ:
      return L"REG_MULTI_SZ";
    case REG_QWORD:
      return L"REG_QWORD";
    default:
      return L"REG_" + Hex(type);
  }
}

bool TypeFromName(std::wstring_view name, DWORD& type) {
  const DWORD types[] = {REG_SZ,    REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY,
                         REG_DWORD, REG_QWORD,     REG_NONE};
  for (DWORD t : types) {
    if (platform::registry::NamesEqual(name, TypeName(t))) {
      type = t;
      return true;
    }
  }
  return false;
}

std::wstring DataText(DWORD type, const std::string& data) {
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::wstring text = AsText(data);
    return text.substr(0, text.find(L'\0'));
  }
  if (type == REG_MULTI_SZ) {
    std::wstring text = AsText(data);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
      if (c == L'\0') {
        out += L"\\0";
      } else {
        out += c;
      }
    }
    return out;
  }
  if (type == REG_DWORD && data.size() == 4) {
    std::uint32_t v;
    std::memcpy(&v, data.data(), 4);
    return Hex(v);
  }
  if (type == REG_QWORD && data.size() == 8) {
    std::uint64_t v;
    std::memcpy(&v, data.data(), 8);
    return Hex(v);
  }
  std::wstring out;
  out.reserve(2 * data.size());
  for (unsigned char b : data) {
    out += kHexUpper[b >> 4];
    out += kHexUpper[b & 0xF];
  }
  return out;
}

bool ParseData(DWORD type, std::wstring_view text, std::wstring_view separator, std::string& out,
               std::wstring& error) {
  switch (type) {
    case REG_DWORD:
    case REG_QWORD: {
      unsigned long long v = 0;
      bool dword = type == REG_DWORD;
      if (!text.empty() && !ParseNumber(text, dword ? 0xFFFFFFFFull : ~0ull, v)) {
        error = L"Invalid " + TypeName(type) + L" data \"" + std::wstring(text) +
                L"\": give a decimal number or 0x and hex digits within range.";
        return false;
      }
      if (dword) {
        auto d = static_cast<std::uint32_t>(v);
        out.assign(reinterpret_cast<const char*>(&d), 4);
      } else {
        std::uint64_t q = v;
        out.assign(reinterpret_cast<const char*>(&q), 8);
      }
      return true;
    }
    case REG_BINARY:
    case REG_NONE: {
      if (text.size() % 2 != 0) {
        error = L"Invalid binary data: give an even number of hex digits.";
        return false;
      }
      out.clear();
      for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = HexDigit(text[i]);
        int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) {
          error = L"Invalid binary data: \"" + std::wstring(text) +
                  L"\" holds a character that is not a hex digit.";
          return false;
        }
        out += static_cast<char>(hi * 16 + lo);
      }
      return true;
    }
    case REG_MULTI_SZ: {
      if (separator.empty()) {
        error = L"The separator of /s must not be empty.";
        return false;
      }
      std::wstring list;
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::wstring_view::npos) end = text.size();
        if (end == start) {
          error = L"Invalid REG_MULTI_SZ data: the list holds an empty string.";
          return false;
        }
        list.append(text.substr(start, end - start));
        list += L'\0';
        start = end + separator.size();
      }
      list += L'\0';
      out = AsData(list);
      return true;
    }
    default: {
      std::wstring s(text);
      s += L'\0';
      out = AsData(s);
      return true;
    }
  }
}

std::wstring ExportLine(const std::wstring& name, DWORD type, const std::string& data) {
  std::wstring line = name.empty() ? L"@=" : Quote(name) + L"=";
  if (type == REG_SZ) {
    std::wstring text = AsText(data);
    // The quoted form means "these characters and one terminator".
    if (!text.empty() && text.back() == L'\0' && text.find(L'\0') == text.size() - 1 &&
        data.size() % sizeof(wchar_t) == 0) {
      text.pop_back();
      bool printable = true;
      for (wchar_t c : text) printable = printable && c >= L' ' && c != 0x7F;
      if (printable) return line + Quote(text);
    }
  }
  if (type == REG_DWORD && data.size() == 4) {
    std::uint32_t v;
    std::memcpy(&v, data.data(), 4);
    wchar_t buf[16];
    std::swprintf(buf, 16, L"dword:%08x", v);
    return line + buf;
  }
  std::string bytes = (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)
                          ? platform::text::WideToUtf16Le(AsText(data))
                          : data;
  if (type == REG_BINARY) return HexList(line + L"hex:", bytes);
  wchar_t prefix[24];
  std::swprintf(prefix, 24, L"hex(%x):", type);
  return HexList(line + prefix, bytes);
}

}  // namespace ksreg
