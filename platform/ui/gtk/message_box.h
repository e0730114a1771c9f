// Message boxes in the Win32 manner (flags MB_..., answers ID...) shown as
// GTK message dialogs. The text and the caption are shown as plain text,
// never read as markup.
#pragma once

#include <string>

namespace platform::ui {

// Buttons (the low four bits of the flags).
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
inline constexpr unsigned MB_YESNOCANCEL = 0x3;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_RETRYCANCEL = 0x5;
// Icons (the desktop theme's error, question, warning and information
// icons).
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
// The default button: the first unless one of these says otherwise.
inline constexpr unsigned MB_DEFBUTTON2 = 0x100;
inline constexpr unsigned MB_DEFBUTTON3 = 0x200;
// Above every other window, and brought to the foreground.
inline constexpr unsigned MB_SETFOREGROUND = 0x10000;
inline constexpr unsigned MB_TOPMOST = 0x40000;

// Answers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// The answer of the box's default button: what Return would choose, and
// what a box that cannot be shown answers.
int DefaultAnswer(unsigned flags);

// The name the box's window carries (gtk_widget_get_name), by which tests
// and tools find it.
inline constexpr const char* kMessageBoxWidgetName = "AppMessageBox";

// Shows a modal box and answers the button pressed; closing the box answers
// IDCANCEL when it has a Cancel button, else the default answer. Runs a
// nested loop on the calling thread, which must be the user-interface
// thread of a display (HasDisplay); without one it answers DefaultAnswer
// at once.
int RunMessageBox(const std::wstring& text, const std::wstring& caption, unsigned flags);

}  // namespace platform::ui
