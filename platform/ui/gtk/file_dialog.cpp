#include "platform/ui/gtk/file_dialog.h"

#include "platform/text/codec.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gtk/gtk.h>

namespace platform::ui {

namespace {

GtkWindow* OwnerOf(const BuilderWindow* owner) {
  GObject* object = owner != nullptr ? owner->Object("window") : nullptr;
  return object != nullptr && GTK_IS_WINDOW(object) ? GTK_WINDOW(object) : nullptr;
}

std::optional<std::filesystem::path> Run(GtkWidget* dialog) {
  std::optional<std::filesystem::path> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace

std::optional<std::filesystem::path> ChooseSaveFile(const BuilderWindow* owner, const std::wstring& title,
                                                    const std::wstring& proposedName,
                                                    const std::filesystem::path& folder) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(text::WideToUtf8(title).c_str(), OwnerOf(owner),
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), text::WideToUtf8(proposedName).c_str());
  return Run(dialog);
}

std::optional<std::filesystem::path> ChooseOpenFile(const BuilderWindow* owner, const std::wstring& title,
                                                    const std::wstring& filterName, const std::string& pattern,
                                                    const std::filesystem::path& folder) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(text::WideToUtf8(title).c_str(), OwnerOf(owner),
                                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, text::WideToUtf8(filterName).c_str());
  gtk_file_filter_add_pattern(filter, pattern.c_str());
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return Run(dialog);
}

}  // namespace platform::ui
