// The asynchronous side of RegNotifyChangeKeyValueFd: one background thread
// per process watches every pending notification and signals its descriptor
// once, at the first matching change or when the key's handle is closed.
#pragma once

#include "platform/registry/key_handle.h"

namespace platform::registry {

// Ends the pending notifications of a key being closed and signals them, as
// closing a key signals its pending notification on Windows.
void CancelNotifications(const KeyObject* key);

}  // namespace platform::registry
