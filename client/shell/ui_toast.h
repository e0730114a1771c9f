// A desktop notification that the request queue's own thread shows notes
// with, where the desktop has them, instead of handing them to the
// user-interface thread as tray balloons.
#pragma once

#include <functional>
#include <memory>
#include <string>

class UIToast {
 public:
  virtual ~UIToast() = default;
  // Shows the two lines; returns when the notification is handed over.
  virtual void DisplayToast(const std::wstring& title, const std::wstring& text) = 0;
};

// Makes the toast object on the queue's thread when it starts; null when
// the desktop's notifications are not available (notes are then dropped).
using UIToastFactory = std::function<std::unique_ptr<UIToast>()>;
