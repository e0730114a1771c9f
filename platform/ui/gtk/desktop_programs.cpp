#include "platform/ui/gtk/desktop_programs.h"

#include <system_error>

#include "platform/text/codec.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gio/gio.h>

namespace platform::ui {

namespace {

bool SameProgram(const std::filesystem::path& executable, const char* command) {
  if (command == nullptr || *command == '\0') return false;
  const std::filesystem::path named(command);
  if (named.filename() != executable.filename()) return false;
  gchar* found = g_find_program_in_path(command);
  if (found == nullptr) return !named.has_parent_path();
  std::error_code error;
  const bool same = std::filesystem::equivalent(std::filesystem::path(found), executable, error) ||
                    (!error && std::filesystem::path(found) == executable);
  g_free(found);
  // A path that is not there (the history of another computer's program)
  // still matches an entry that names no folder.
  return same || (error && !named.has_parent_path());
}

}  // namespace

std::optional<DesktopProgram> FindDesktopProgram(const std::filesystem::path& executable) {
  std::optional<DesktopProgram> result;
  GList* apps = g_app_info_get_all();
  for (GList* item = apps; item != nullptr && !result; item = item->next) {
    GAppInfo* app = G_APP_INFO(item->data);
    if (!SameProgram(executable, g_app_info_get_executable(app))) continue;
    DesktopProgram program;
    const char* name = g_app_info_get_name(app);
    program.name = text::Utf8ToWide(name != nullptr ? name : "");
    if (GIcon* icon = g_app_info_get_icon(app); icon != nullptr && G_IS_THEMED_ICON(icon)) {
      const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
      if (names != nullptr && names[0] != nullptr) program.iconName = names[0];
    }
    result = std::move(program);
  }
  g_list_free_full(apps, g_object_unref);
  return result;
}

}  // namespace platform::ui
