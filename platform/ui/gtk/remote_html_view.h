// The client's side of an HTML view shown by a view process
// (platform/ui/webkit/view_process.h): a GtkSocket that the view's window
// plugs into, and the messages that drive it.
//
// Making one draws a rendezvous token, listens under it and asks `start`
// to start the view process with it; the first connection from a process
// of this user running the view program becomes the view, every other one
// is closed unheard. What is asked of the view before it connected waits
// and goes in order. The view's messages are the member's to forge (the
// view is her process): each navigation it reports is put to
// `decideNavigation`, each "res" address to `resolveRes`, and a malformed
// message ends the view. User-interface thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/res_page.h"

struct _GtkWidget;

namespace platform::ui {

struct RemoteHtmlViewHandlers {
  // Starts the view program with the token; false when it could not.
  std::function<bool(const std::string& token)> start;
  // The program the view's process must run.
  std::filesystem::path viewProgram;
  // True lets the navigation to `url` go on; false cancels it. A new
  // window's navigation is put here too, and never opens a window.
  std::function<bool(const std::string& url)> decideNavigation;
  // A "res" page; nullopt: not found.
  std::function<std::optional<ResPage>(const std::string& url)> resolveRes;
  // A page finished loading (its address).
  std::function<void(const std::string& url)> loaded;
  // Keys the view swallows: GDK key value (upper case) and whether Ctrl is held.
  std::vector<std::pair<unsigned, bool>> swallowedKeys;
};

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

class RemoteHtmlView {
 public:
  // Null without a display, or when the view could not be started.
  static std::unique_ptr<RemoteHtmlView> Create(RemoteHtmlViewHandlers handlers);
  ~RemoteHtmlView();
  RemoteHtmlView(const RemoteHtmlView&) = delete;
  RemoteHtmlView& operator=(const RemoteHtmlView&) = delete;

  // The socket widget to put into a window; the view keeps a reference.
  _GtkWidget* Widget() const;

  void Load(const std::string& url, const HttpHeaderList& headers = {});
  void LoadHtml(const std::string& html);
  void RunScript(const std::string& script);
  // The address the view last reported (empty before).
  std::string Uri() const;
  // The view process once it connected, else 0.
  std::int32_t ViewProcessId() const;
  // False once the view process hung up or was dropped.
  bool Alive() const;

  struct Impl;

 private:
  explicit RemoteHtmlView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform::ui
