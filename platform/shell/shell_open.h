// Opening a document, folder or web address with the user's desktop, the way
// a double click would (the desktop's "xdg-open").
#pragma once

#include <string>
#include <string_view>

namespace platform::shell {

// Hands `target` to the desktop's opener as its one argument, without a
// shell in between, and returns at once; the opener runs on and is reaped in
// the background. False when the opener could not be started, and for a
// target the opener could mistake for an option (leading '-'), an empty one
// or one with a NUL character.
bool ShellOpen(std::wstring_view target);

// Makes ShellOpen start `program` (a path or a name looked up in PATH)
// instead of the desktop's opener; an empty text restores the default.
// Tests use it so that nothing is opened on the real desktop.
void SetOpenerForTesting(std::string program);

}  // namespace platform::shell
