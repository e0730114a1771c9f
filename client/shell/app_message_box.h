// The client's message box: topmost, brought to the foreground, captioned
// with the product name, owned by nobody (the client's windows are its own
// top-level windows). Any thread may ask; the box is shown on the
// user-interface thread and the asking thread waits for the answer, so a
// worker gets the button the member pressed.
//
// Without a display (a headless client), or once the user-interface thread
// has stopped taking work, nothing is shown: the text goes to the main log
// and to standard error, and the answer is the box's default button.
#pragma once

#include <string>

#include "platform/ui/gtk/message_box.h"

// Flags and answers as platform/ui/gtk/message_box.h names them (MB_...,
// ID...). Answers the button pressed.
int AppMessageBox(const std::wstring& text, unsigned flags);

// The caption of every box: the product name once the resource bundle is
// loaded ("Kinshield" until then). Any thread.
void SetAppMessageBoxCaption(const std::wstring& caption);
std::wstring AppMessageBoxCaption();
