// A program's main frame window on the desktop: a top-level window of fixed
// size with a caption and a close box only (no resizing, no minimise or
// maximise), found by tools through its window class. The close box only
// hides it and tells the owner; the window lives until destroyed. One
// content widget (a view) fills it. User-interface thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

struct _GtkWidget;

namespace platform::ui {

struct FrameOptions {
  // The window class tools search for (WM_CLASS, as name and class).
  std::string windowClass;
  // The content area's fixed size in pixels.
  int width = 0;
  int height = 0;
  std::wstring title;
};

class FrameWindow {
 public:
  // Made hidden, its X window already there. Null without a display. `onClose` runs after the close box
  // (or the desktop's close) has hidden the window.
  static std::unique_ptr<FrameWindow> Create(const FrameOptions& options, std::function<void()> onClose);
  ~FrameWindow();
  FrameWindow(const FrameWindow&) = delete;
  FrameWindow& operator=(const FrameWindow&) = delete;

  // Plain text.
  void SetTitle(const std::wstring& title);
  std::wstring Title() const;
  // The window's icon from an image file; false when it cannot be read.
  bool SetIconFile(const std::filesystem::path& image);

  // Centres the window on its screen and shows it (raised).
  void ShowCentred();
  void Hide();
  bool IsVisible() const;
  // What the close box does (the window hides and the owner hears of it).
  void Close();

  // Puts `content` into the window in place of the one before, which is
  // destroyed. The window takes its reference.
  void SetContent(_GtkWidget* content);

  // The X window id.
  unsigned long Xid() const;
  bool SaveScreenshot(const std::filesystem::path& png) const;

  struct Impl;

 private:
  explicit FrameWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform::ui
