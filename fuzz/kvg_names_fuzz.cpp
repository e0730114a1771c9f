// The access-control engine's names: its patterns matched against a text,
// and the path map naming files and the registry store's entries (whose
// names come from the store's folders). The input is split at its first NUL
// into a pattern and a text; the text also serves as a path below the store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/nrvkvga/engine/path_map.h"
#include "platform/nrvkvga/engine/wildcard.h"
#include "platform/text/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::wstring pattern = platform::text::Utf8ToWide(input.substr(0, cut));
  const std::string textBytes(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));
  const std::wstring text = platform::text::Utf8ToWide(textBytes);

  platform::kvg::MatchPattern(pattern, text);
  if (!platform::kvg::MatchPattern(L"**", text)) std::abort();
  if (text.find(L'*') == std::wstring::npos && !platform::kvg::MatchPattern(text, text)) std::abort();

  static const platform::kvg::PathMap map({{"/r/var/lib/Brackwater", L"C:\\ProgramData\\Brackwater"}},
                                          "/r/registry/HKLM");
  const std::string path = "/r/registry/HKLM/" + textBytes;
  if (path.find('\0') == std::string::npos) {
    if (auto name = map.RegistryName(path)) {
      if (name->name.rfind(L"HKLM", 0) != 0) std::abort();
    }
    map.FileName(path);
    map.ProgramName(path);
  }
  return 0;
}
