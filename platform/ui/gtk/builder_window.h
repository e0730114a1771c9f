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
#include <vector>

struct _GtkWidget;

struct _GObject;

namespace platform::ui {

// GDK key values that the windows' key handlers look for.
inline constexpr unsigned kKeyEscape = 0xff1b;
inline constexpr unsigned kKeyReturn = 0xff0d;
inline constexpr unsigned kKeyF5 = 0xffc2;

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

  // The desktop's close (the close box) runs `handler` instead of closing:
  // the window stays shown, and a modal run goes on until the handler ends
  // it (EndModal). The handler must not destroy the window before its call
  // returns (post that to the loop). Without a handler the close ends a modal
  // run with its `closedAnswer`. Replaces any
  // handler set before.
  void OnClose(std::function<void()> handler);

  // The template's object of that id (null when none), for the control
  // helpers of builder_controls.h; the window keeps it.
  _GObject* Object(const std::string& id) const;

  // The controls of the login, notice and public-access windows (their
  // definitions are in builder_window_controls.cpp).
  //
  // The list of a combo box (GtkComboBoxText, with or without an entry).
  bool SetListItems(const std::string& id, const std::vector<std::wstring>& items);
  std::vector<std::wstring> ListItems(const std::string& id) const;
  // Makes list entry `index` the active one (its text goes into the entry).
  bool SelectListItem(const std::string& id, int index);
  // Selects characters [start, end) of an entry (a combo box's own entry
  // for a combo box); -1 for the end.
  bool SelectTextRange(const std::string& id, int start, int end);
  // Runs `handler` when the text of an entry (or a combo box's entry)
  // changes, also when the program sets it.
  bool OnTextChanged(const std::string& id, std::function<void()> handler);
  // Check and radio buttons.
  bool SetChecked(const std::string& id, bool checked);
  bool IsChecked(const std::string& id) const;
  bool OnToggled(const std::string& id, std::function<void()> handler);
  bool SetVisible(const std::string& id, bool visible);
  bool IsControlVisible(const std::string& id) const;
  // Gives the control the keyboard focus (a combo box's own entry for a
  // combo box with one).
  bool Focus(const std::string& id);
  // An image control shows the picture file; false when it cannot be read.
  bool SetImageFile(const std::string& id, const std::filesystem::path& file);
  // The control's size in pixels from the picture file (the window's own
  // size for the window's id).
  bool SizeToImage(const std::string& id, const std::filesystem::path& file);
  // A press of the first mouse button on the control moves the window (a
  // window without a frame keeps a strip to be dragged by).
  bool MakeDragArea(const std::string& id);
  // Puts `child` into the container control, filling it.
  bool Embed(const std::string& id, _GtkWidget* child);
  // Key presses of the window before its controls see them: `handler` gets
  // the GDK key value and whether Ctrl is held, and answers true to swallow
  // the key. Replaces any before.
  void OnKeyPress(std::function<bool(unsigned keyValue, bool control)> handler);
  // Escape is the window's Cancel, as in a dialog: it clicks the button `id`
  // when the window has one with a click handler (nothing while that button
  // or the window is switched off), and otherwise does what the desktop's
  // close does. A key handler that swallows Escape comes first.
  void SetCancelControl(const std::string& id);
  void SetKeepAbove(bool above);
  void Center();
  // Flashes the title bar's attention mark (the urgency hint), on or off.
  void SetAttention(bool on);
  // The window's place and size on the screen (after it is shown).
  bool Geometry(int& x, int& y, int& width, int& height) const;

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
