// Opening a document or address through the desktop without making the
// caller wait for it.
#pragma once

#include <string>

namespace common::sync {

// Opens `target` with the desktop on a new tracked worker thread (see
// thread_tracking.h), which ends once the desktop's opener has been started.
// False, with nothing tracked, when the thread cannot be made.
bool ShellOpenOnThread(std::wstring target);

}  // namespace common::sync
