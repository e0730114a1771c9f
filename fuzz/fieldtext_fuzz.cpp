// The readers of field text from the web service and of scrambled files on
// disk. The first byte splits the input into a key and a field text, both
// read as UTF-16LE; the whole input is also read as a scrambled file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "common/fieldtext/prefs_text.h"
#include "common/fieldtext/prefs_value.h"
#include "common/fieldtext/scramble.h"
#include "common/fieldtext/scrambled_file.h"
#include "platform/text/codec.h"

using namespace common::fieldtext;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t split = size > 0 ? std::min<std::size_t>(2 * (data[0] % 16), size - 1) + 1 : 0;
  const std::wstring key = platform::text::Utf16LeToWide(bytes.substr(split > 0 ? 1 : 0, split > 0 ? split - 1 : 0));
  const std::wstring text = platform::text::Utf16LeToWide(bytes.substr(split));

  const std::wstring value = ExtractPrefsValue(key, text);
  if (value.size() > text.size()) std::abort();
  if (!value.empty() && text.find(value) == std::wstring::npos) std::abort();

  PrefsText prefs;
  prefs.Assign(text);
  for (const std::wstring& k : {key, std::wstring(L"|catmask|")}) {
    if (prefs.GetString(k) != ExtractPrefsValue(k, text)) std::abort();
    (void)prefs.GetInt(k);
    (void)prefs.GetBool(k);
    (void)prefs.GetDouble(k);
    try {
      (void)prefs.GetMask64(k);
    } catch (const PrefsValueError&) {
    }
  }

  std::istringstream in{std::string(bytes)};
  std::wstring line;
  std::size_t units = 0;
  std::size_t lines = 0;
  while (ReadScrambledLine(in, line)) {
    units += platform::text::Utf16Length(line);
    ++lines;
  }
  // Every line but the last ends in a stored unit; the end leaves no text.
  if (!line.empty()) std::abort();
  if (lines > 0 && units + lines - 1 > size / 2) std::abort();

  std::istringstream byteFile{std::string(bytes)};
  std::wstring fromBytes;
  ReadScrambledByteFile(byteFile, fromBytes);
  if (fromBytes.size() != size) std::abort();

  std::wstring once, twice;
  ScrambleText(once, text);
  UnscrambleText(once, twice);
  if (platform::text::WideToUtf16(twice) != platform::text::WideToUtf16(text)) std::abort();
  return 0;
}
