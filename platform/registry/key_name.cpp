#include "platform/registry/key_name.h"

#include <algorithm>
#include <cstdint>

#include "platform/registry/sha256.h"

namespace platform::registry {
namespace {

// Escaped names longer than this are stored under their hash; the limit
// leaves room in the 255-byte file-name limit for the prefix and temp names.
constexpr std::size_t kMaxPlainEntry = 200;

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(value >> (4 * i)) & 0xF];
}

std::string Entry(char prefix, std::wstring_view name) {
  std::string escaped;
  escaped.reserve(name.size() + 1);
  for (wchar_t raw : name) {
    wchar_t c = FoldChar(raw);
    auto v = static_cast<std::uint32_t>(c);
    if ((c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'-') {
      escaped += static_cast<char>(c);
    } else if (v < 0x100) {
      escaped += '%';
      AppendHex(escaped, v, 2);
    } else if (v < 0x10000) {
      escaped += "%u";
      AppendHex(escaped, v, 4);
    } else {
      escaped += "%U";
      AppendHex(escaped, v, 8);
    }
  }
  std::string out(1, prefix);
  if (escaped.size() <= kMaxPlainEntry) return out + escaped;
  auto digest = Sha256(escaped);
  out += '#';
  for (int i = 0; i < 16; ++i) AppendHex(out, digest[i], 2);
  return out;
}

}  // namespace

wchar_t FoldChar(wchar_t c) {
  auto v = static_cast<std::uint32_t>(c);
  if (v < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 0x20) : c;
  if (v >= 0xE0 && v <= 0xFE && v != 0xF7) return static_cast<wchar_t>(v - 0x20);
  if (v == 0xFF) return static_cast<wchar_t>(0x178);
  if (v >= 0x100 && v <= 0x17F) {
    // Latin Extended-A pairs: upper case first, except in the two runs that
    // start on an odd code point.
    bool oddRun = (v >= 0x139 && v <= 0x148) || (v >= 0x179 && v <= 0x17E);
    if (v == 0x130 || v == 0x131 || v == 0x138 || v == 0x149 || v == 0x17F) return c;
    if (oddRun) return (v % 2 == 0) ? static_cast<wchar_t>(v - 1) : c;
    return (v % 2 == 1) ? static_cast<wchar_t>(v - 1) : c;
  }
  if (v >= 0x3B1 && v <= 0x3CB && v != 0x3C2) return static_cast<wchar_t>(v - 0x20);
  if (v == 0x3C2) return static_cast<wchar_t>(0x3A3);
  if (v == 0x3AC) return static_cast<wchar_t>(0x386);
  if (v >= 0x3AD && v <= 0x3AF) return static_cast<wchar_t>(v - 0x25);
  if (v == 0x3CC) return static_cast<wchar_t>(0x38C);
  if (v == 0x3CD || v == 0x3CE) return static_cast<wchar_t>(v - 0x3F);
  if (v >= 0x430 && v <= 0x44F) return static_cast<wchar_t>(v - 0x20);
  if (v >= 0x450 && v <= 0x45F) return static_cast<wchar_t>(v - 0x50);
  if (v == 0x4CF) return static_cast<wchar_t>(0x4C0);
  if (v >= 0x4C1 && v <= 0x4CE) return (v % 2 == 0) ? static_cast<wchar_t>(v - 1) : c;
  if (v >= 0x460 && v <= 0x4FF && v % 2 == 1 && !(v >= 0x482 && v <= 0x489)) {
    return static_cast<wchar_t>(v - 1);
  }
  if (v >= 0xFF41 && v <= 0xFF5A) return static_cast<wchar_t>(v - 0x20);
  return c;
}

std::wstring FoldName(std::wstring_view name) {
  std::wstring out(name);
  for (auto& c : out) c = FoldChar(c);
  return out;
}

bool NamesEqual(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  }
  return true;
}

bool NameLess(std::wstring_view a, std::wstring_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto fa = static_cast<std::uint32_t>(FoldChar(a[i]));
    auto fb = static_cast<std::uint32_t>(FoldChar(b[i]));
    if (fa != fb) return fa < fb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

bool SurvivesUtf16(std::wstring_view name) {
  bool afterHigh = false;
  for (wchar_t c : name) {
    auto v = static_cast<std::uint32_t>(c);
    if (v > 0x10FFFF) return false;
    if (afterHigh && v >= 0xDC00 && v <= 0xDFFF) return false;
    afterHigh = v >= 0xD800 && v <= 0xDBFF;
  }
  return true;
}

bool IsValidKeyName(std::wstring_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == L"." || name == L"..") return false;
  for (wchar_t c : name) {
    if (c == L'\\' || c == L'/' || c == L'\0') return false;
  }
  return SurvivesUtf16(name);
}

LSTATUS SplitKeyPath(std::wstring_view path, std::vector<std::wstring>& names) {
  names.clear();
  if (path.empty()) return ERROR_SUCCESS;
  if (path.front() == L'\\') return ERROR_BAD_PATHNAME;
  if (path.back() == L'\\') path.remove_suffix(1);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L'\\', start);
    if (end == std::wstring_view::npos) end = path.size();
    std::wstring_view part = path.substr(start, end - start);
    if (!IsValidKeyName(part)) {
      names.clear();
      return ERROR_INVALID_PARAMETER;
    }
    names.emplace_back(part);
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

std::string SubKeyEntry(std::wstring_view name) { return Entry(kSubKeyPrefix, name); }
std::string ValueEntry(std::wstring_view name) { return Entry(kValuePrefix, name); }

}  // namespace platform::registry
