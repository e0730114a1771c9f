// Diagnostic lines on the process's standard output, for tools and for
// following a program from a terminal.
//
// The format is the suite's printf form (platform/text/wformat.h). A wide line
// is cut at 2047 characters, a narrow one at 4095; each is written with a line
// feed and flushed at once. Both kinds go out as UTF-8 bytes on the same
// stream, so wide and narrow lines can be mixed. A null format counts as empty.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "platform/text/wformat.h"

namespace common::text {

inline constexpr std::size_t kDebugPrintMaxWide = 2047;
inline constexpr std::size_t kDebugPrintMaxNarrow = 4095;

void DebugPrintWv(std::wstring_view format, std::span<const platform::text::FormatArg> args);
void DebugPrintAv(std::string_view format, std::span<const platform::text::FormatArg> args);

template <class... A>
void DebugPrintW(std::wstring_view format, const A&... a) {
  const std::array<platform::text::FormatArg, sizeof...(A)> args{platform::text::FormatArg(a)...};
  DebugPrintWv(format, args);
}

template <class... A>
void DebugPrintW(const wchar_t* format, const A&... a) {
  DebugPrintW(format ? std::wstring_view(format) : std::wstring_view(), a...);
}

template <class... A>
void DebugPrintA(std::string_view format, const A&... a) {
  const std::array<platform::text::FormatArg, sizeof...(A)> args{platform::text::FormatArg(a)...};
  DebugPrintAv(format, args);
}

template <class... A>
void DebugPrintA(const char* format, const A&... a) {
  DebugPrintA(format ? std::string_view(format) : std::string_view(), a...);
}

}  // namespace common::text
