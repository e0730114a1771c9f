// The program history as the client reads it back: the input becomes
// programs.dat (UTF-16LE units) in a scratch folder; its programs are read,
// each line taken apart as the program picker does, one report is recorded
// with a name taken from the input, and the file is read again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/requests/program_history.h"
#include "platform/filestore/file_store.h"
#include "platform/text/codec.h"

using client::requests::ProgramHistoryFile;

namespace {

char g_root[] = "/tmp/ks-history-fuzz-XXXXXX";

void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::mkdtemp(g_root)) std::atexit(RemoveRoot);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path file = std::filesystem::path(g_root) / "programs.dat";
  platform::filestore::ReplaceFileAtomically(file, bytes);
  ProgramHistoryFile history(file, [] { return 1700000000u; });
  for (const std::wstring& line : history.ReadLines()) {
    ProgramHistoryFile::GetLineDescription(line);
    ProgramHistoryFile::GetLinePath(line);
    ProgramHistoryFile::GetLineTime(line);
  }
  const std::size_t nameBytes = std::min<std::size_t>(size & ~std::size_t{1}, 512);
  const std::wstring name = platform::text::Utf16LeToWide(bytes.substr(0, nameBytes));
  history.RecordProgram(name, L"/usr/bin/" + name);
  history.ReadLines();
  return 0;
}
