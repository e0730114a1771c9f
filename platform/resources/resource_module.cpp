#include "platform/resources/resource_module.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/folders/known_folders.h"
#include "platform/text/codec.h"

namespace platform::resources {
namespace fs = std::filesystem;

namespace {

struct NamedType {
  int type;
  const char* folder;
};

constexpr NamedType kNamedTypes[] = {
    {kTypeCursor, "cursor"}, {kTypeBitmap, "bitmap"}, {kTypeIcon, "icon"},     {kTypeMenu, "menu"},
    {kTypeDialog, "dialog"}, {kTypeString, "string"}, {kTypeRcData, "rcdata"}, {kTypeHtml, "html"},
};

std::mutex g_mutex;
fs::path g_searchFolder;
std::shared_ptr<const ResourceModule> g_current;

std::optional<int> ParseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;  // 9 digits always fit an int
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string TypeFolderName(int type) {
  if (type < 0) return {};
  for (const NamedType& t : kNamedTypes) {
    if (t.type == type) return t.folder;
  }
  return std::to_string(type);
}

std::optional<int> TypeFromName(std::string_view name) {
  for (const NamedType& t : kNamedTypes) {
    if (name == t.folder) return t.type;
  }
  if (!name.empty() && name.front() == '#') name.remove_prefix(1);
  return ParseDecimal(name);
}

fs::path ModuleSearchFolder() {
  std::lock_guard lock(g_mutex);
  return g_searchFolder.empty() ? folders::ShareFolder() : g_searchFolder;
}

void SetModuleSearchFolder(const fs::path& folder) {
  std::lock_guard lock(g_mutex);
  g_searchFolder = folder;
}

std::string_view ModuleNameOf(std::string_view fileName) {
  constexpr std::string_view kDll = ".dll";
  if (fileName.size() < kDll.size()) return fileName;
  std::string_view tail = fileName.substr(fileName.size() - kDll.size());
  for (std::size_t i = 0; i < kDll.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDll[i]) return fileName;
  }
  return fileName.substr(0, fileName.size() - kDll.size());
}

bool IsValidModuleName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

ResourceModule::ResourceModule(std::string name, fs::path path) : m_name(std::move(name)), m_path(std::move(path)) {}

std::shared_ptr<const ResourceModule> ResourceModule::Load(std::string_view name) {
  name = ModuleNameOf(name);
  if (!IsValidModuleName(name)) return nullptr;
  fs::path folder = ModuleSearchFolder() / std::string(name);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return nullptr;
  return std::make_shared<const ResourceModule>(std::string(name), std::move(folder));
}

fs::path ResourceModule::Find(int type, int id) const {
  if (type < 0 || id < 0) return {};
  const fs::path typeFolder = m_path / TypeFolderName(type);
  const std::string stem = std::to_string(id);
  std::error_code ec;
  fs::path best;
  for (fs::directory_iterator it(typeFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.stem() != stem && p.filename() != stem) continue;
    std::error_code fec;
    if (!fs::is_regular_file(p, fec)) continue;
    if (best.empty() || p.filename() < best.filename()) best = p;
  }
  return best;
}

std::optional<std::string> ResourceModule::LoadBytes(int type, int id) const {
  fs::path file = Find(type, id);
  if (file.empty()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::wstring ResourceModule::LoadString(int id) const {
  std::optional<std::string> bytes = LoadBytes(kTypeString, id);
  if (!bytes) return {};
  std::string_view text = *bytes;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text::Utf8ToWide(text);
}

std::shared_ptr<const ResourceModule> CurrentModule() {
  std::lock_guard lock(g_mutex);
  return g_current;
}

void SetCurrentModule(std::shared_ptr<const ResourceModule> module) {
  std::lock_guard lock(g_mutex);
  g_current = std::move(module);
}

}  // namespace platform::resources
