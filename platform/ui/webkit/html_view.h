// An HTML view on WebKitGTK: the client's pages, shown by the view process
// (view_process.h) inside the client's window.
//
// The view asks its owner before every navigation it would make (a link, a
// form, a script, a frame, and the loads asked of it), so the owner decides
// where it may go; the answer may come later, the navigation waiting for
// it. It never opens a window of its own (a page's request for one is put
// to the owner the same way and then dropped). Key presses go to the owner
// first, which may swallow them. Nothing of the pages is kept on disk.
// WebKit's own processes are made when the first view of the process is
// made. User-interface thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/res_page.h"

struct _GtkWidget;

namespace platform::ui {

struct HtmlViewHandlers {
  // The navigation to `url` (a new window's when `newWindow`) waits until
  // `answer` is called: true lets it go on, false cancels it. Unanswered
  // navigations are cancelled when the view goes.
  std::function<void(const std::string& url, bool newWindow, std::function<void(bool)> answer)> askNavigation;
  // A key press in the view (GDK key value, Ctrl held); true swallows it.
  std::function<bool(unsigned keyValue, bool control)> filterKey;
  // A page finished loading (its address).
  std::function<void(const std::string& url)> loaded;
  // The address shown changed.
  std::function<void(const std::string& url)> uriChanged;
  // A download was refused (views of outside pages); its address.
  std::function<void(const std::string& url)> downloadRefused;
};

// How a view is made.
struct HtmlViewOptions {
  // A page from outside the client (a public hotspot's sign-in page), not
  // to be trusted: the view gets a web context of its own that keeps
  // nothing on disk, shares no cookies or storage with the client's views
  // and has no "res" scheme (none of the bundle's pages or files load in
  // it, not even as a picture); every download is refused.
  bool outsidePage = false;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HtmlView {
 public:
  // Null without a display.
  static std::unique_ptr<HtmlView> Create(HtmlViewHandlers handlers);
  static std::unique_ptr<HtmlView> Create(HtmlViewHandlers handlers, HtmlViewOptions options);
  ~HtmlView();
  HtmlView(const HtmlView&) = delete;
  HtmlView& operator=(const HtmlView&) = delete;

  // The widget to put into a window; the view keeps a reference of its own.
  _GtkWidget* Widget() const;

  // Loads `url`; `headers` go with an http or https request.
  void Load(const std::string& url, const HttpHeaders& headers = {});
  // Shows `html` as a document of its own (no address of its own).
  void LoadHtml(const std::string& html);
  // The address shown (empty before the first load).
  std::string Uri() const;
  // Prints the page into a PDF file without asking anybody; `done` runs on
  // this thread with true once the file is written, false when printing
  // failed.
  void PrintToPdf(const std::string& pdfPath, std::function<void(bool written)> done);
  // The desktop's print dialog for the page (a printer, or a file where
  // there is none), run modally; `done` runs on this thread with true once
  // the page was printed, false when the dialog was cancelled or printing
  // failed.
  void PrintWithDialog(std::function<void(bool printed)> done);
  // Runs a script in the page (tests and the pages' own needs).
  void RunScript(const std::string& script);
  // Downloads refused so far (views of outside pages).
  int RefusedDownloads() const;

  struct Impl;

 private:
  explicit HtmlView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// The "res" scheme for every view of the process: `ask` gets each address
// and a function to call, now or later, with the page (nullopt answers "not
// found"). Set before the first view loads a page.
using ResAnswer = std::function<void(std::optional<ResPage>)>;
void SetResSchemeHandler(std::function<void(const std::string& url, ResAnswer answer)> ask);

}  // namespace platform::ui
