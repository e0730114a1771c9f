// The client's side of an HTML view shown by a view process
// (platform/ui/webkit/view_process.h): a GtkSocket that the view's window
// plugs into, and the messages that drive it.
//
// Making one makes a socket pair, keeps one end and asks `start` to start
// the view process with the other: the core copies that end from the client
// itself and hands it to the view it starts (platform/launch/view_start.h),
// so no name leads to the view and nothing else can speak to either side.
// The view says hello first; the kernel names its process. What is asked of
// the view before then waits in the channel and goes in order. The view's
// messages are not believed beyond their form: each navigation it reports
// is put to `decideNavigation`, each "res" address to `resolveRes`, and a
// malformed message ends the view.
//
// A view that is not there (its program missing, its start refused, no
// hello within kViewConnectLimitMs, or its process ended or was dropped)
// shows `failureText` in its place and stays so: the owner makes a new one
// to try again. User-interface thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/ui/res_page.h"

struct _GtkWidget;

namespace platform::ui {

// What a starter is asked: start the view program with `channel` (the
// view's end of its socket pair, which the starter holds until the view
// has it and then lets go), as the member when `asMember` (an outside page
// or a file writer) and out of her reach otherwise.
struct ViewStartRequest {
  std::shared_ptr<UniqueFd> channel;
  bool asMember = false;
  // A start that fails later (a starter that asks another process) calls
  // this, once, on the user-interface thread; the view may be gone by then,
  // which the call then ignores.
  std::function<void()> refused;
};
// False when the start could not be asked.
using ViewStart = std::function<bool(ViewStartRequest request)>;

// How long a started view has to say hello.
inline constexpr unsigned kViewConnectLimitMs = 60000;

struct RemoteHtmlViewHandlers {
  ViewStart start;
  // The program the view's process must run.
  std::filesystem::path viewProgram;
  // The page is from outside (HtmlViewOptions::outsidePage): the view gets
  // a web context of its own without the bundle's pages and refuses
  // downloads, and runs as the member. `resolveRes` is then never asked.
  bool outsidePage = false;
  // The view only writes files as the member (SaveFile) and shows nothing.
  bool fileWriter = false;
  // True lets the navigation to `url` go on; false cancels it. A new
  // window's navigation is put here too, and never opens a window.
  std::function<bool(const std::string& url)> decideNavigation;
  // A "res" page; nullopt: not found.
  std::function<std::optional<ResPage>(const std::string& url)> resolveRes;
  // A page finished loading (its address).
  std::function<void(const std::string& url)> loaded;
  // The view is not there any more (see above); called once. It must not
  // destroy the view.
  std::function<void()> ended;
  // Shown in the view's place once it is not there (UTF-8).
  std::string failureText;
  // When set, shown with a spinner in the view's place until the view's
  // first page has loaded, so that a window never stands blank while the
  // view's process starts (UTF-8).
  std::string loadingText;
  // Keys the view swallows: GDK key value (upper case) and whether Ctrl is held.
  std::vector<std::pair<unsigned, bool>> swallowedKeys;
  // One of them pressed in the view, which holds the focus: the window's
  // own key (Escape for a dialog's Cancel). It must not destroy the view.
  std::function<void(unsigned keyValue, bool control)> swallowedKeyPressed;
};

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

class RemoteHtmlView {
 public:
  // Null without a display or a starter. A view whose program is missing or
  // whose start failed at once is made all the same, already ended (Alive()
  // false, the failure text shown).
  static std::unique_ptr<RemoteHtmlView> Create(RemoteHtmlViewHandlers handlers);
  ~RemoteHtmlView();
  RemoteHtmlView(const RemoteHtmlView&) = delete;
  RemoteHtmlView& operator=(const RemoteHtmlView&) = delete;

  // The widget to put into a window (the view's socket, or the failure
  // text in its place); the view keeps a reference.
  _GtkWidget* Widget() const;

  void Load(const std::string& url, const HttpHeaderList& headers = {});
  void LoadHtml(const std::string& html);
  void RunScript(const std::string& script);
  // Prints the page as a PDF without asking anybody; `done` hears its
  // bytes, or nullopt when it could not be printed or the view ended first.
  void PrintToPdf(std::function<void(std::optional<std::string> pdf)> done);
  // The desktop's print dialog for the page, run by the view process;
  // `done` hears whether the page was printed (false: cancelled, failed, or
  // the view ended first).
  void PrintWithDialog(std::function<void(bool printed)> done);
  // Writes `bytes` into the file `path`, truncating it: a file writer's
  // work (fileWriter), which runs as the member, so the client's own rights
  // never reach a path she named. `done` hears whether it was written
  // (false too when the view ends first).
  void SaveFile(const std::string& path, std::string bytes, std::function<void(bool written)> done);
  // The address the view last reported (empty before).
  std::string Uri() const;
  // Downloads the view reported refused (outside pages).
  int RefusedDownloads() const;
  // The view process once it said hello, else 0.
  std::int32_t ViewProcessId() const;
  // False once the view's start was refused or it never said hello, or its
  // process hung up or was dropped.
  bool Alive() const;
  // Whether the failure text is shown in the view's place.
  bool ShowsFailure() const;
  // Whether the loading state is shown in the view's place.
  bool ShowsLoading() const;

  struct Impl;

 private:
  explicit RemoteHtmlView(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> m_impl;
};

}  // namespace platform::ui
