// The desktop's file dialogs, run modally over a window. User-interface
// thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/ui/gtk/builder_window.h"

namespace platform::ui {

// Asks where to save, proposing `proposedName` in `folder` (the current
// folder when empty); a file that exists is only replaced when the reader
// agrees. Nullopt when cancelled.
std::optional<std::filesystem::path> ChooseSaveFile(const BuilderWindow* owner, const std::wstring& title,
                                                    const std::wstring& proposedName,
                                                    const std::filesystem::path& folder = {});

// Asks for an existing file whose name matches `pattern` ("*.exe"),
// described by `filterName`, starting in `folder`. Nullopt when cancelled.
std::optional<std::filesystem::path> ChooseOpenFile(const BuilderWindow* owner, const std::wstring& title,
                                                    const std::wstring& filterName, const std::string& pattern,
                                                    const std::filesystem::path& folder = {});

}  // namespace platform::ui
