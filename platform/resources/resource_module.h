// Localisation resource modules: the programs' strings, HTML pages, style
// sheets and dialog templates, looked up by type and number as the programs
// were written to ask for them.
//
// A module is a folder named for it ("ksdloc_en-US") in the module search
// folder, which is the suite's share folder ("/usr/share/kinshield") unless a
// program or test names another. Inside it each resource type has a folder
// (table below) and each resource is one file in it whose name, without its
// extension, is the resource number in decimal: "html/250.xsl",
// "string/951.txt". One file per number; should there be two, the one whose
// name sorts first is taken.
//
//   type number  folder    holds
//   5            dialog    dialog templates
//   6            string    one string each, UTF-8; a final line feed is not
//                          part of the string
//   23           html      HTML pages and XSL style sheets (read as outside
//                          input: no DOCTYPE, so "&#160;" rather than "&nbsp;")
//   other n      "n"       anything else, by its number
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::resources {

// Resource type numbers, with their Win32 values.
inline constexpr int kTypeCursor = 1;
inline constexpr int kTypeBitmap = 2;
inline constexpr int kTypeIcon = 3;
inline constexpr int kTypeMenu = 4;
inline constexpr int kTypeDialog = 5;
inline constexpr int kTypeString = 6;
inline constexpr int kTypeRcData = 10;
inline constexpr int kTypeHtml = 23;

// The folder name of a type ("html" for 23, "42" for 42). Empty for a
// negative number.
std::string TypeFolderName(int type);
// The type of a folder name or of a decimal number, with or without a
// leading "#" ("html", "23", "#23"); nullopt for anything else.
std::optional<int> TypeFromName(std::string_view name);

// The folder that modules are looked up in: the share folder, or the folder
// given to SetModuleSearchFolder. Programs that run from a build tree and
// tests point it at the modules in the source tree.
std::filesystem::path ModuleSearchFolder();
// An empty path restores the share folder.
void SetModuleSearchFolder(const std::filesystem::path& folder);

// The module name of a module file name: a ".dll" ending (any case) dropped.
std::string_view ModuleNameOf(std::string_view fileName);

// True for a name a module can have: not empty, no path separators, not
// starting with a dot.
bool IsValidModuleName(std::string_view name);

// One loaded module. Immutable; shared by whoever loaded it.
class ResourceModule {
 public:
  // The module of that name in the search folder; a ".dll" ending (any case)
  // is dropped, so the name the programs were written with works too. Null
  // when the name is not valid or there is no such folder.
  static std::shared_ptr<const ResourceModule> Load(std::string_view name);

  // The module's name without ".dll" ("ksdloc_en-US").
  const std::string& Name() const { return m_name; }
  // The module's full path (its folder), what the programs call the module's
  // file name.
  const std::filesystem::path& Path() const { return m_path; }

  // The file of a resource; empty when the module does not hold it.
  std::filesystem::path Find(int type, int id) const;
  // The bytes of a resource; nullopt when the module does not hold it or it
  // cannot be read.
  std::optional<std::string> LoadBytes(int type, int id) const;
  // A string of the string table; empty when the module does not hold it.
  std::wstring LoadString(int id) const;

  ResourceModule(std::string name, std::filesystem::path path);

 private:
  std::string m_name;
  std::filesystem::path m_path;
};

// The module the program takes its resources from (the framework's resource
// handle): null until a program sets one. Safe to call from any thread.
std::shared_ptr<const ResourceModule> CurrentModule();
void SetCurrentModule(std::shared_ptr<const ResourceModule> module);

}  // namespace platform::resources
