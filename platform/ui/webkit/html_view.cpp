#include "platform/ui/webkit/html_view.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/ui/gtk/display.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <webkit2/webkit2.h>

namespace platform::ui {

struct HtmlView::Impl {
  GtkWidget* view = nullptr;
  HtmlViewHandlers handlers;
  // The context of a view of an outside page (its own); null for the
  // client's views, which share the process's one.
  WebKitWebContext* ownContext = nullptr;
  int refusedDownloads = 0;
  // The load under way ended without replacing the page: cancelled, or
  // turned into a download.
  bool loadLeftPage = false;
  // Navigations waiting for the owner's answer, by number.
  std::map<std::uint64_t, WebKitPolicyDecision*> pending;
  std::uint64_t nextDecision = 1;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

namespace {

std::mutex g_resLock;
std::function<void(const std::string&, ResAnswer)> g_ask;

void FinishRes(WebKitURISchemeRequest* request, const std::optional<ResPage>& page) {
  if (!page) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page in the bundle");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(page->bytes.data(), page->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->bytes.size()), page->mimeType.c_str());
  g_object_unref(stream);
}

void ServeRes(WebKitURISchemeRequest* request, gpointer) {
  std::function<void(const std::string&, ResAnswer)> ask;
  {
    std::lock_guard lock(g_resLock);
    ask = g_ask;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!ask || uri == nullptr) {
    FinishRes(request, std::nullopt);
    return;
  }
  g_object_ref(request);
  // Answered once, now or later; the request is held until then.
  ask(uri, [request](std::optional<ResPage> page) {
    FinishRes(request, page);
    g_object_unref(request);
  });
}

// One context for every view of the process: it keeps nothing on disk (no
// cache, no cookies, no history), so the parent's console pages leave
// nothing behind in the member's home.
WebKitWebContext* Context() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* made = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(made, "res", ServeRes, nullptr, nullptr);
    return made;
  }();
  return context;
}

void OnUriChanged(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* impl = static_cast<HtmlView::Impl*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (impl->handlers.uriChanged) impl->handlers.uriChanged(uri != nullptr ? uri : "");
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  auto* impl = static_cast<HtmlView::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // An outside page's answer that the view cannot show would become a
    // download.
    if (impl->ownContext == nullptr ||
        webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      return FALSE;
    }
    ++impl->refusedDownloads;
    if (impl->handlers.downloadRefused) {
      WebKitURIResponse* response =
          webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      const char* uri = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
      impl->handlers.downloadRefused(uri != nullptr ? uri : "");
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr || !impl->handlers.askNavigation) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const std::uint64_t number = impl->nextDecision++;
  g_object_ref(decision);
  impl->pending[number] = decision;
  std::weak_ptr<bool> alive = impl->alive;
  impl->handlers.askNavigation(uri, newWindow, [impl, alive, number, newWindow](bool allowed) {
    if (alive.expired()) return;
    const auto found = impl->pending.find(number);
    if (found == impl->pending.end()) return;
    WebKitPolicyDecision* waiting = found->second;
    impl->pending.erase(found);
    // A new window is never opened, whatever the owner answered.
    if (allowed && !newWindow) {
      webkit_policy_decision_use(waiting);
    } else {
      webkit_policy_decision_ignore(waiting);
    }
    g_object_unref(waiting);
  });
  return TRUE;
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* impl = static_cast<HtmlView::Impl*>(data);
  if (!impl->handlers.filterKey) return FALSE;
  const bool control = (event->state & GDK_CONTROL_MASK) != 0;
  return impl->handlers.filterKey(gdk_keyval_to_upper(event->keyval), control) ? TRUE : FALSE;
}

// A load that ended without replacing the page (WebKit finishes it all the
// same, after its failure) is not a page loaded: the page shown is still
// the one reported before.
void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<HtmlView::Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) impl->loadLeftPage = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (impl->loadLeftPage) {
    impl->loadLeftPage = false;
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  if (impl->handlers.loaded) impl->handlers.loaded(uri != nullptr ? uri : "");
}

// Pages that fail to load (a cancelled navigation among them) show nothing
// of WebKit's own.
gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* impl = static_cast<HtmlView::Impl*>(data);
  if (error != nullptr &&
      (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
       g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))) {
    impl->loadLeftPage = true;
  }
  return TRUE;
}

// A download that starts anyway (a link's "download" attribute) in an
// outside page's context is cancelled before it writes anything.
void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<HtmlView::Impl*>(data);
  ++impl->refusedDownloads;
  webkit_download_cancel(download);
  if (impl->handlers.downloadRefused) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    impl->handlers.downloadRefused(uri != nullptr ? uri : "");
  }
}

}  // namespace

void SetResSchemeHandler(std::function<void(const std::string& url, ResAnswer answer)> ask) {
  std::lock_guard lock(g_resLock);
  g_ask = std::move(ask);
}

std::unique_ptr<HtmlView> HtmlView::Create(HtmlViewHandlers handlers) {
  return Create(std::move(handlers), HtmlViewOptions{});
}

std::unique_ptr<HtmlView> HtmlView::Create(HtmlViewHandlers handlers, HtmlViewOptions options) {
  if (!HasDisplay()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  if (options.outsidePage) {
    // Its own context, without the res scheme.
    impl->ownContext = webkit_web_context_new_ephemeral();
    g_signal_connect(impl->ownContext, "download-started", G_CALLBACK(OnDownloadStarted), impl.get());
    impl->view = webkit_web_view_new_with_context(impl->ownContext);
  } else {
    impl->view = webkit_web_view_new_with_context(Context());
  }
  g_object_ref_sink(impl->view);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(impl->view));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(OnDecidePolicy), impl.get());
  g_signal_connect(impl->view, "create", G_CALLBACK(OnCreate), impl.get());
  g_signal_connect(impl->view, "key-press-event", G_CALLBACK(OnKeyPress), impl.get());
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(OnLoadChanged), impl.get());
  g_signal_connect(impl->view, "load-failed", G_CALLBACK(OnLoadFailed), impl.get());
  g_signal_connect(impl->view, "notify::uri", G_CALLBACK(OnUriChanged), impl.get());
  return std::unique_ptr<HtmlView>(new HtmlView(std::move(impl)));
}

HtmlView::HtmlView(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

HtmlView::~HtmlView() {
  *m_impl->alive = false;
  for (auto& [number, decision] : m_impl->pending) {
    webkit_policy_decision_ignore(decision);
    g_object_unref(decision);
  }
  g_signal_handlers_disconnect_by_data(m_impl->view, m_impl.get());
  gtk_widget_destroy(m_impl->view);
  g_object_unref(m_impl->view);
  if (m_impl->ownContext != nullptr) {
    g_signal_handlers_disconnect_by_data(m_impl->ownContext, m_impl.get());
    g_object_unref(m_impl->ownContext);
  }
}

int HtmlView::RefusedDownloads() const { return m_impl->refusedDownloads; }

GtkWidget* HtmlView::Widget() const { return m_impl->view; }

void HtmlView::Load(const std::string& url, const HttpHeaders& headers) {
  WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
  if (SoupMessageHeaders* http = webkit_uri_request_get_http_headers(request)) {
    for (const auto& [name, value] : headers) soup_message_headers_append(http, name.c_str(), value.c_str());
  }
  webkit_web_view_load_request(WEBKIT_WEB_VIEW(m_impl->view), request);
  g_object_unref(request);
}

void HtmlView::LoadHtml(const std::string& html) {
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(m_impl->view), html.c_str(), nullptr);
}

namespace {

struct PrintJob {
  std::function<void(bool)> done;
  bool failed = false;
};

void OnPrintFailed(WebKitPrintOperation*, GError*, gpointer data) { static_cast<PrintJob*>(data)->failed = true; }

void OnPrintFinished(WebKitPrintOperation* operation, gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  if (job->done) job->done(!job->failed);
  delete job;
  g_object_unref(operation);
}

}  // namespace

void HtmlView::PrintToPdf(const std::string& pdfPath, std::function<void(bool written)> done) {
  WebKitPrintOperation* operation = webkit_print_operation_new(WEBKIT_WEB_VIEW(m_impl->view));
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gchar* uri = g_filename_to_uri(pdfPath.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    g_object_unref(settings);
    g_object_unref(operation);
    if (done) done(false);
    return;
  }
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  webkit_print_operation_set_print_settings(operation, settings);
  g_object_unref(settings);
  auto* job = new PrintJob{std::move(done)};
  g_signal_connect(operation, "failed", G_CALLBACK(OnPrintFailed), job);
  g_signal_connect(operation, "finished", G_CALLBACK(OnPrintFinished), job);
  webkit_print_operation_print(operation);
}

void HtmlView::PrintWithDialog(std::function<void(bool printed)> done) {
  WebKitPrintOperation* operation = webkit_print_operation_new(WEBKIT_WEB_VIEW(m_impl->view));
  auto* job = new PrintJob{std::move(done)};
  g_signal_connect(operation, "failed", G_CALLBACK(OnPrintFailed), job);
  g_signal_connect(operation, "finished", G_CALLBACK(OnPrintFinished), job);
  GtkWidget* top = gtk_widget_get_toplevel(m_impl->view);
  const WebKitPrintOperationResponse response =
      webkit_print_operation_run_dialog(operation, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
  // Only a print started from the dialog finishes; a cancelled one ends here.
  if (response == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    g_signal_handlers_disconnect_by_data(operation, job);
    if (job->done) job->done(false);
    delete job;
    g_object_unref(operation);
  }
}

std::string HtmlView::Uri() const {
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(m_impl->view));
  return uri != nullptr ? uri : "";
}

void HtmlView::RunScript(const std::string& script) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(m_impl->view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace platform::ui
