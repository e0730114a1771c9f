// The client's dialogs are made from the templates of its resource bundle,
// by number, each with its root window named "window" and its controls
// named by their numbers ("1" OK, "2" Cancel).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/gtk/builder_window.h"

namespace client::shell {

inline constexpr const char* kDialogRoot = "window";
inline constexpr const char* kIdOk = "1";
inline constexpr const char* kIdCancel = "2";

// The window of template `number` of the current bundle, captioned with
// `caption`, Escape its Cancel (BuilderWindow::SetCancelControl with the
// Cancel button); null when the bundle lacks the template or there is no
// display.
std::unique_ptr<platform::ui::BuilderWindow> LoadDialogTemplate(int number, const std::wstring& caption);

// Runs a dialog made from a template modally: the shown hook first (tests
// fill and read the controls through it), then the window's loop until an
// answer; closing the window answers IDCANCEL.
int RunDialogModal(int number, platform::ui::BuilderWindow& window);
// For tests: runs just before each dialog's modal run, on the
// user-interface thread. Empty clears it.
using DialogShownHook = std::function<void(int number, platform::ui::BuilderWindow& window)>;
void SetDialogShownHook(DialogShownHook hook);

// Runs `work` (a web-service call, a program waited for) on a thread of its
// own while the user-interface loop keeps turning, and returns when it is
// done; inline when there is no dispatcher or this is not the user-
// interface thread. The caller disables its window meanwhile.
void RunOffTheLoop(const std::function<void()>& work);
// The same, but only on the user-interface thread: answers true once `work`
// ended, false without running it anywhere else (the caller then has its
// own way to wait). When the loop is asked to quit meanwhile, `onQuit` runs
// (it lets go of what `work` may wait for on the windows) and the
// dispatcher stops taking work, so `work` ends without the loop.
bool RunBesideTheLoop(const std::function<void()>& work, const std::function<void()>& onQuit = {});

// The product name of the current bundle ("Kinshield" without one).
std::wstring DialogProductName();
std::wstring DialogShortProductName();

}  // namespace client::shell
