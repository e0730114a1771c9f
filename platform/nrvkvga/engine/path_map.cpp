#include "platform/nrvkvga/engine/path_map.h"

#include <algorithm>

#include "platform/folders/known_folders.h"
#include "platform/nrvkvga/kvg_control.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"

namespace platform::kvg {
namespace {

namespace fs = std::filesystem;

std::wstring ReadText(const wchar_t* key, const wchar_t* value) {
  wchar_t buffer[4096];
  DWORD bytes = sizeof(buffer);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS) return {};
  return buffer;
}

fs::path Clean(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  std::string text = clean.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The part of `path` below `folder`, or nothing when it is not below it.
std::optional<std::string> Below(const fs::path& folder, const fs::path& path) {
  const std::string base = folder.string();
  const std::string text = path.string();
  if (base == "/") return text.size() > 1 ? std::optional(text.substr(1)) : std::optional(std::string());
  if (text == base) return std::string();
  if (text.size() > base.size() && text.compare(0, base.size(), base) == 0 && text[base.size()] == '/') {
    return text.substr(base.size() + 1);
  }
  return std::nullopt;
}

std::wstring Backslashed(const std::string& relative) {
  std::wstring text = platform::text::Utf8ToWide(relative);
  std::replace(text.begin(), text.end(), L'/', L'\\');
  return text;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A store entry's name without its prefix, its escapes undone.
std::wstring EntryName(std::string_view entry) {
  std::wstring name;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] != '%') {
      name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(entry[i])));
      continue;
    }
    std::size_t digits = 2;
    std::size_t from = i + 1;
    if (from < entry.size() && entry[from] == 'u') digits = 4, ++from;
    else if (from < entry.size() && entry[from] == 'U') digits = 8, ++from;
    std::uint32_t value = 0;
    bool valid = from + digits <= entry.size();
    for (std::size_t d = 0; valid && d < digits; ++d) {
      const int h = Hex(entry[from + d]);
      if (h < 0) valid = false;
      value = value * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    if (!valid) {
      name.push_back(L'%');
      continue;
    }
    name.push_back(static_cast<wchar_t>(value));
    i = from + digits - 1;
  }
  return name;
}

}  // namespace

PathMap PathMap::FromSystem() {
  std::vector<FolderName> table;
  table.push_back({folders::DataFolder(), L"C:\\ProgramData\\Brackwater"});
  if (const std::wstring dir = ReadText(L"Software\\Brackwater\\Settings", L"Dir"); !dir.empty()) {
    table.push_back({fs::path(dir), L"C:\\Program Files\\Brackwater"});
  }
  if (const std::wstring dir = ReadText(L"Software\\Norvane\\Granite", L"szInstallDir64"); !dir.empty()) {
    table.push_back({fs::path(dir), L"C:\\Program Files\\Norvane\\Granite"});
  }
  for (const char* system : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    table.push_back({system, L"C:\\Windows\\System32"});
  }
  table.push_back({folders::UnderRoot("/home"), L"C:\\Users"});
  return PathMap(std::move(table), folders::RegistryFolder() / "HKLM");
}

PathMap::PathMap(std::vector<FolderName> folders, fs::path machineRegistry)
    : m_machineRegistry(Clean(machineRegistry)) {
  for (FolderName& entry : folders) {
    if (entry.folder.empty() || !entry.folder.is_absolute()) continue;
    entry.folder = Clean(entry.folder);
    m_folders.push_back(std::move(entry));
  }
  std::stable_sort(m_folders.begin(), m_folders.end(), [](const FolderName& a, const FolderName& b) {
    return a.folder.string().size() > b.folder.string().size();
  });
}

std::wstring PathMap::FileName(const fs::path& file) const {
  const fs::path clean = Clean(file);
  for (const FolderName& entry : m_folders) {
    if (auto rest = Below(entry.folder, clean)) {
      return rest->empty() ? entry.windows : entry.windows + L"\\" + Backslashed(*rest);
    }
  }
  return L"C:" + Backslashed(clean.string());
}

std::wstring PathMap::ProgramName(const fs::path& program) const {
  std::wstring name = FileName(program);
  if (program.filename().extension().empty()) name += L".EXE";
  return name;
}

std::optional<RegistryObjectName> PathMap::RegistryName(const fs::path& file) const {
  auto rest = Below(m_machineRegistry, Clean(file));
  if (!rest) return std::nullopt;
  RegistryObjectName object{NrvKvg::kObjectRegistryKey, L"HKLM"};
  std::string_view remaining = *rest;
  while (!remaining.empty()) {
    const std::size_t slash = remaining.find('/');
    const std::string_view entry = remaining.substr(0, slash);
    remaining = slash == std::string_view::npos ? std::string_view() : remaining.substr(slash + 1);
    if (entry.empty()) continue;
    if (entry[0] == 'k') {
      object.name += L"\\" + EntryName(entry.substr(1));
    } else if (entry[0] == 'v' && remaining.empty()) {
      object.type = NrvKvg::kObjectRegistryValue;
      object.name += L"\\" + EntryName(entry.substr(1));
    } else if (entry[0] != '@' || !remaining.empty()) {
      return std::nullopt;
    }
  }
  return object;
}

fs::path PathMap::DataFolder() const {
  for (const FolderName& entry : m_folders) {
    if (entry.windows == L"C:\\ProgramData\\Brackwater") return entry.folder;
  }
  return {};
}

fs::path PathMap::ProgramFolder() const {
  for (const FolderName& entry : m_folders) {
    if (entry.windows == L"C:\\Program Files\\Brackwater") return entry.folder;
  }
  return {};
}

std::vector<fs::path> PathMap::FileFolders() const {
  std::vector<fs::path> folders;
  for (const FolderName& entry : m_folders) {
    if (entry.windows == L"C:\\ProgramData\\Brackwater" || entry.windows == L"C:\\Program Files\\Brackwater") {
      folders.push_back(entry.folder);
    }
  }
  return folders;
}

}  // namespace platform::kvg
