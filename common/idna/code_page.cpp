#include "common/idna/code_page.h"

#include <array>

#include "platform/text/codec.h"

namespace common::idna {
namespace {

constexpr std::array<std::uint32_t, 3> kInstalled = {kCodePageUsAscii, kCodePageWindows1252,
                                                     kCodePageLatin1};
constexpr char kDefaultChar = '?';

std::uint32_t Resolve(std::uint32_t code_page) {
  return code_page == kCodePageAnsi ? SystemAnsiCodePage() : code_page;
}

}  // namespace

std::uint32_t SystemAnsiCodePage() { return kCodePageWindows1252; }

// Windows pairs the Latin-1 ANSI code page with the US OEM code page.
std::uint32_t SystemOemCodePage() { return 437; }

std::span<const std::uint32_t> InstalledCodePages() { return kInstalled; }

bool IsValidCodePage(std::uint32_t code_page) {
  for (std::uint32_t cp : kInstalled) {
    if (cp == code_page) return true;
  }
  return false;
}

const wchar_t* CodePageName(std::uint32_t code_page) {
  switch (Resolve(code_page)) {
    case kCodePageWindows1252: return L"1252  (ANSI - Latin I)";
    case kCodePageLatin1: return L"28591 (ISO 8859-1 Latin I)";
    case kCodePageUsAscii: return L"20127 (US-ASCII)";
    default: return nullptr;
  }
}

bool ByteToUnicode(std::uint32_t code_page, unsigned char byte, wchar_t* unit, DWORD* error) {
  switch (Resolve(code_page)) {
    case kCodePageWindows1252:
      *unit = platform::text::Cp1252ByteToWide(byte);
      return true;
    case kCodePageLatin1:
      *unit = static_cast<wchar_t>(byte);
      return true;
    case kCodePageUsAscii:
      if (byte < 0x80) {
        *unit = static_cast<wchar_t>(byte);
        return true;
      }
      *error = ERROR_NO_UNICODE_TRANSLATION;
      return false;
    default:
      *error = ERROR_INVALID_PARAMETER;
      return false;
  }
}

int UnicodeToBytes(std::uint32_t code_page, wchar_t unit, char out[4], DWORD* error) {
  const auto cp = static_cast<std::uint32_t>(unit);
  int byte = -1;
  switch (Resolve(code_page)) {
    case kCodePageWindows1252: byte = platform::text::WideToCp1252Byte(unit); break;
    case kCodePageLatin1: byte = cp <= 0xFF ? static_cast<int>(cp) : -1; break;
    case kCodePageUsAscii: byte = cp < 0x80 ? static_cast<int>(cp) : -1; break;
    default:
      *error = ERROR_INVALID_PARAMETER;
      return 0;
  }
  out[0] = byte < 0 ? kDefaultChar : static_cast<char>(byte);
  return 1;
}

const char* SystemErrorMessage(DWORD error) {
  switch (error) {
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_NO_UNICODE_TRANSLATION:
      return "No mapping for the Unicode character exists in the target multi-byte code page.";
    default: return nullptr;
  }
}

}  // namespace common::idna
