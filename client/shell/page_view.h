// What every HTML view of the client's windows shares: the view process
// that shows it (started on the road the application sets, as the member
// without the suite's group), the bundle's pages it may ask for, and the
// text shown in its place when it is not there. The client's process never
// shows a web page itself. User-interface thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/gtk/remote_html_view.h"
#include "platform/ui/res_page.h"

namespace client::shell {

// How the views' processes are started: set by the application when its
// windows come up (tests set their own), cleared when they go.
struct PageViewStarter {
  platform::ui::ViewStart start;
  std::filesystem::path viewProgram;
};
void SetPageViewStarter(PageViewStarter starter);
PageViewStarter CurrentPageViewStarter();

// Shown in a view's place when its process could not be started or ended;
// the window tries again at its next showing.
inline constexpr const char* kPageViewFailedText =
    "This page cannot be shown right now. Close the window and open it again to try once more.";

// Shown in the main window's view place while the view's process starts
// and its first page loads.
inline constexpr const char* kPageViewLoadingText = "Loading\u2026";

// The handlers of a view of the client's own pages: the current starter,
// the bundle's pages, the failure text.
platform::ui::RemoteHtmlViewHandlers BundleViewHandlers();

// What a view's "res" scheme answers: a page of the current resource
// bundle, by number, only from the bundle's folder and never through a link
// out of it; nullopt otherwise.
std::optional<platform::ui::ResPage> BundlePage(const std::string& url);

// Writes `bytes` into the file `path` (truncating it) with the member's own
// rights: a file writer of the current starter's (a view process that runs
// as the member and shows nothing) writes it and ends. The client never
// writes a path she named itself: it holds the suite's group. `done` hears
// whether the file was written.
void WriteFileAsMember(const std::string& path, std::string bytes, std::function<void(bool written)> done);

// The view program installed beside this program.
std::filesystem::path InstalledViewProgram();

// Starts `viewProgram` as this process's own user with the request's
// channel, as a client that holds no group of the suite's may (what it
// starts holds none either); false when it did not start.
bool StartOwnViewProcess(const std::filesystem::path& viewProgram, const platform::ui::ViewStartRequest& request);

}  // namespace client::shell
