// What the desktop knows of an installed program: the name and icon of the
// desktop entry (the applications menu's entry) that starts it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::ui {

struct DesktopProgram {
  std::wstring name;
  // A themed icon's name ("org.gnome.Calculator"); empty when the entry has
  // none or names a file.
  std::string iconName;
};

// The entry whose command is `executable` (the same file, or the same file
// name when the entry names no folder); nullopt when no entry starts it.
std::optional<DesktopProgram> FindDesktopProgram(const std::filesystem::path& executable);

// The icon shown for a program without one of its own.
inline constexpr const char* kGenericProgramIcon = "application-x-executable";

}  // namespace platform::ui
