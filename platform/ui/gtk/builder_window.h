// A window made from a GtkBuilder template, as the client's dialogs are
// made from the templates of its resource bundle (by number, controls by
// id). Everything here runs on the user-interface thread; texts are plain
// text, never markup.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct _GObject;

namespace platform::ui {

class BuilderWindow {
 public:
  // Builds the template and takes its window `rootId`. Null when the
  // template does not parse, lacks that object or it is no window, or there
  // is no display.
  static std::unique_ptr<BuilderWindow> Create(std::string_view templateXml, const std::string& rootId);
  // Destroys the window.
  ~BuilderWindow();
  BuilderWindow(const BuilderWindow&) = delete;
  BuilderWindow& operator=(const BuilderWindow&) = delete;

  // The text of a control: a label, an entry, a button's label, or the
  // window's title for the window's own id. False for an unknown id or a
  // control without text.
  bool SetText(const std::string& id, const std::wstring& text);
  std::wstring GetText(const std::string& id) const;
  bool SetSensitive(const std::string& id, bool sensitive);
  bool IsSensitive(const std::string& id) const;
  // Runs `handler` when the button is clicked (replacing none before).
  bool OnClicked(const std::string& id, std::function<void()> handler);

  void Show();
  void Hide();
  bool IsVisible() const;
  // Shows the window and turns the loop until EndModal (or the window is
  // closed: the answer is then `closedAnswer`); the window stays made.
  int RunModal(int closedAnswer);
  void EndModal(int answer);

  // Runs `handler` when the desktop's close is asked (the window stays
  // shown; the handler must not destroy it before the call returns).
  void OnClose(std::function<void()> handler);

  // The template's object of that id (null when none), for the control
  // helpers of builder_controls.h; the window keeps it.
  _GObject* Object(const std::string& id) const;

  // The X window id once shown (0 before), by which tools find it.
  unsigned long Xid() const;
  // The window's pixels as a PNG file; false when it is not shown.
  bool SaveScreenshot(const std::filesystem::path& png) const;

  // The GTK side, kept out of this header.
  struct Impl;

 private:
  explicit BuilderWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform::ui
