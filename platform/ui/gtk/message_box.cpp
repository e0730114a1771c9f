#include "platform/ui/gtk/message_box.h"

#include <gtk/gtk.h>

#include <vector>

#include "platform/text/codec.h"
#include "platform/ui/gtk/display.h"

namespace platform::ui {
namespace {

struct Button {
  const char* label;
  int answer;
};

std::vector<Button> ButtonsOf(unsigned flags) {
  switch (flags & 0xF) {
    case MB_OKCANCEL: return {{"_OK", IDOK}, {"_Cancel", IDCANCEL}};
    case MB_ABORTRETRYIGNORE: return {{"_Abort", IDABORT}, {"_Retry", IDRETRY}, {"_Ignore", IDIGNORE}};
    case MB_YESNOCANCEL: return {{"_Yes", IDYES}, {"_No", IDNO}, {"_Cancel", IDCANCEL}};
    case MB_YESNO: return {{"_Yes", IDYES}, {"_No", IDNO}};
    case MB_RETRYCANCEL: return {{"_Retry", IDRETRY}, {"_Cancel", IDCANCEL}};
    default: return {{"_OK", IDOK}};
  }
}

std::size_t DefaultIndex(unsigned flags, std::size_t count) {
  std::size_t index = 0;
  if ((flags & 0xF00) == MB_DEFBUTTON2) index = 1;
  if ((flags & 0xF00) == MB_DEFBUTTON3) index = 2;
  return index < count ? index : 0;
}

GtkMessageType TypeOf(unsigned flags) {
  switch (flags & 0xF0) {
    case MB_ICONERROR: return GTK_MESSAGE_ERROR;
    case MB_ICONQUESTION: return GTK_MESSAGE_QUESTION;
    case MB_ICONWARNING: return GTK_MESSAGE_WARNING;
    case MB_ICONINFORMATION: return GTK_MESSAGE_INFO;
    default: return GTK_MESSAGE_OTHER;
  }
}

// The icon of the flags, from the desktop's icon theme; null for none.
const char* IconNameOf(unsigned flags) {
  switch (flags & 0xF0) {
    case MB_ICONERROR: return "dialog-error";
    case MB_ICONQUESTION: return "dialog-question";
    case MB_ICONWARNING: return "dialog-warning";
    case MB_ICONINFORMATION: return "dialog-information";
    default: return nullptr;
  }
}

}  // namespace

int DefaultAnswer(unsigned flags) {
  const std::vector<Button> buttons = ButtonsOf(flags);
  return buttons[DefaultIndex(flags, buttons.size())].answer;
}

int RunMessageBox(const std::wstring& text, const std::wstring& caption, unsigned flags) {
  if (!HasDisplay()) return DefaultAnswer(flags);
  const std::vector<Button> buttons = ButtonsOf(flags);
  const std::string body = text::WideToUtf8(text);
  // "%s": the text is data, never a format or markup.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, TypeOf(flags), GTK_BUTTONS_NONE, "%s",
                                             body.c_str());
  gtk_widget_set_name(dialog, kMessageBoxWidgetName);
  // GTK 3's message dialogs show no icon of their own: the box's kind is
  // shown as the system's boxes show it.
  if (const char* iconName = IconNameOf(flags)) {
    GtkWidget* icon = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_widget_show(icon);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gtk_window_set_title(GTK_WINDOW(dialog), text::WideToUtf8(caption).c_str());
  int cancelAnswer = 0;
  for (const Button& button : buttons) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.label, button.answer);
    if (button.answer == IDCANCEL) cancelAnswer = IDCANCEL;
  }
  const int defaultAnswer = buttons[DefaultIndex(flags, buttons.size())].answer;
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), defaultAnswer);
  if (GtkWidget* focus = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), defaultAnswer))
    gtk_widget_grab_focus(focus);
  if ((flags & MB_TOPMOST) != 0) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_widget_show_all(dialog);
  if ((flags & MB_SETFOREGROUND) != 0) gtk_window_present(GTK_WINDOW(dialog));
  // Held across the run: the dialog may be destroyed while it runs.
  g_object_ref(dialog);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  for (const Button& button : buttons) {
    if (button.answer == response) return response;
  }
  // Closed by the window manager or Escape.
  return cancelAnswer != 0 ? cancelAnswer : defaultAnswer;
}

}  // namespace platform::ui
