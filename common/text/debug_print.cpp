#include "common/text/debug_print.h"

#include <cstdio>
#include <string>

#include "platform/text/codec.h"

namespace common::text {
namespace {

// One write per line, so lines of different threads do not interleave.
void WriteLine(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void DebugPrintWv(std::wstring_view format, std::span<const platform::text::FormatArg> args) {
  WriteLine(platform::text::WideToUtf8(platform::text::FormatWv(format, args, kDebugPrintMaxWide)));
}

void DebugPrintAv(std::string_view format, std::span<const platform::text::FormatArg> args) {
  WriteLine(platform::text::FormatAv(format, args, kDebugPrintMaxNarrow));
}

}  // namespace common::text
