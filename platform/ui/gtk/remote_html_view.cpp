#include "platform/ui/gtk/remote_html_view.h"

#include <sys/socket.h>

#include <map>
#include <system_error>

#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/framed_channel.h"
#include "platform/ui/gtk/ui_timeout.h"
#include "platform/ui/view_message.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gtk/gtkx.h>

namespace platform::ui {

// The view's messages are small but for a printed PDF; a larger one is
// not the view's.
constexpr std::size_t kMaxViewReport = 64u * 1024u * 1024u;

struct RemoteHtmlView::Impl {
  RemoteHtmlViewHandlers handlers;
  std::filesystem::path viewProgram;  // resolved
  GtkWidget* stack = nullptr;         // the view (the loading state and the socket), or the failure text
  GtkWidget* socket = nullptr;
  GtkWidget* loading = nullptr;       // null without a loading text; hidden once a page is in
  GtkWidget* failure = nullptr;
  std::unique_ptr<FramedChannel> channel;
  bool greeted = false;  // the view said hello
  std::map<std::uint64_t, std::function<void(bool)>> jobs;
  std::map<std::uint64_t, std::function<void(std::optional<std::string>)>> prints;
  std::uint64_t nextJob = 1;
  std::string uri;
  std::int32_t viewPid = 0;
  int refusedDownloads = 0;
  unsigned connectTimer = 0;
  bool embedSent = false;
  bool dead = false;
  bool failureShown = false;

  // Waits in the channel until the view reads it.
  void Send(ViewMessageKind kind, std::vector<std::string> fields) {
    if (dead || !channel) return;
    channel->Send(EncodeViewMessage({kind, std::move(fields)}));
  }
  // A job of the view's (print or save) under a number of its own.
  void StartJob(ViewMessageKind kind, std::vector<std::string> fields, std::function<void(bool)> done);
  // Makes the channel and asks the starter for the view; false when either
  // could not be had.
  bool StartView(const std::shared_ptr<Impl>& self);
  void OnHello();
  void SendEmbedWhenPlaced();
  void OnReport(const std::string& bytes);
  void ShowFailure();
  // The first page is in: the view takes its place.
  void ShowView();
  // The view is not there any more: its channel goes (it may be the
  // caller, which its handlers may do).
  void End(bool tellOwner = true);
};

namespace {

void OnHierarchyChanged(GtkWidget*, GtkWidget*, gpointer data) {
  static_cast<RemoteHtmlView::Impl*>(data)->SendEmbedWhenPlaced();
}

// The socket stays when the view's window leaves it (the view ended).
gboolean OnPlugRemoved(GtkSocket*, gpointer) { return TRUE; }

// The loading state covers the socket, whose window (and the view's inside
// it) is the display's own: only a window of the display's own can lie
// above it.
void KeepAboveTheView(GtkWidget* loading, gpointer) {
  GdkWindow* window = gtk_widget_get_window(loading);
  if (window == nullptr || !gdk_window_ensure_native(window)) return;
  gdk_window_raise(window);
}

// The loading state's own window paints the window's background first.
gboolean OnLoadingDraw(GtkWidget* loading, cairo_t* cr, gpointer) {
  gtk_render_background(gtk_widget_get_style_context(loading), cr, 0, 0, gtk_widget_get_allocated_width(loading),
                        gtk_widget_get_allocated_height(loading));
  return FALSE;
}

}  // namespace

void RemoteHtmlView::Impl::SendEmbedWhenPlaced() {
  if (embedSent || !channel || handlers.fileWriter) return;
  GtkWidget* top = gtk_widget_get_toplevel(socket);
  if (top == nullptr || !gtk_widget_is_toplevel(top)) return;
  const Window xid = gtk_socket_get_id(GTK_SOCKET(socket));
  if (xid == 0) return;
  embedSent = true;
  channel->Send(EncodeViewMessage({ViewMessageKind::Embed, {std::to_string(xid)}}));
}

bool RemoteHtmlView::Impl::StartView(const std::shared_ptr<Impl>& self) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  UniqueFd ours(ends[0]);
  auto theirs = std::make_shared<UniqueFd>(ends[1]);
  // The kernel names the writer of every message: the view's process.
  const int on = 1;
  if (::setsockopt(ours.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return false;
  FramedChannelHandlers channelHandlers;
  channelHandlers.message = [this](std::string message) { OnReport(message); };
  channelHandlers.closed = [this] { End(); };
  channel = FramedChannel::Adopt(std::move(ours), std::move(channelHandlers), kMaxViewReport);
  if (!channel) return false;
  // Before anything else: what kind of view to make.
  if (handlers.fileWriter) {
    channel->Send(EncodeViewMessage({ViewMessageKind::Writer, {}}));
  } else {
    if (handlers.outsidePage) channel->Send(EncodeViewMessage({ViewMessageKind::Outside, {}}));
    std::vector<std::string> keys;
    for (const auto& [key, control] : handlers.swallowedKeys) {
      keys.push_back(std::to_string(key));
      keys.push_back(control ? "1" : "0");
    }
    channel->Send(EncodeViewMessage({ViewMessageKind::Swallow, std::move(keys)}));
  }
  const std::weak_ptr<Impl> weak = self;
  ViewStartRequest request;
  request.channel = std::move(theirs);
  request.asMember = handlers.outsidePage || handlers.fileWriter;
  request.refused = [weak] {
    if (const auto impl = weak.lock()) {
      if (!impl->greeted) impl->End();
    }
  };
  // The starter lets the view's end go once the view has it: from then on
  // the view's end is the view's alone, and its hanging up ends the channel.
  return handlers.start(std::move(request));
}

void RemoteHtmlView::Impl::OnHello() {
  greeted = true;
  viewPid = channel->SenderPid();
  StopUiTimeout(connectTimer);
  connectTimer = 0;
  SendEmbedWhenPlaced();
}

void RemoteHtmlView::Impl::OnReport(const std::string& bytes) {
  std::optional<ViewMessage> message = DecodeViewMessage(bytes);
  std::vector<std::string>* f = message ? &message->fields : nullptr;
  // The view says hello first, and once.
  if (message && (message->kind == ViewMessageKind::Hello) != !greeted) message.reset();
  switch (message ? message->kind : ViewMessageKind::Embed) {
    case ViewMessageKind::Hello: OnHello(); return;
    case ViewMessageKind::Navigate: {
      const auto number = ViewNumberField((*f)[0]);
      if (!number) break;
      const bool allowed = handlers.decideNavigation && handlers.decideNavigation((*f)[2]);
      channel->Send(EncodeViewMessage({ViewMessageKind::Decide, {(*f)[0], allowed ? "1" : "0"}}));
      return;
    }
    case ViewMessageKind::Resource: {
      if (!ViewNumberField((*f)[0])) break;
      std::optional<ResPage> page =
          handlers.resolveRes && !handlers.outsidePage ? handlers.resolveRes((*f)[1]) : std::nullopt;
      if (page) {
        channel->Send(EncodeViewMessage({ViewMessageKind::Page, {(*f)[0], page->mimeType, std::move(page->bytes)}}));
      } else {
        channel->Send(EncodeViewMessage({ViewMessageKind::NoPage, {(*f)[0]}}));
      }
      return;
    }
    case ViewMessageKind::Uri: uri = (*f)[0]; return;
    case ViewMessageKind::Finished: {
      const auto number = ViewNumberField((*f)[0]);
      if (!number) break;
      // An answer to nothing asked is the view's own business.
      if (const auto print = prints.find(*number); print != prints.end()) {
        auto done = std::move(print->second);
        prints.erase(print);
        if (done) done(std::nullopt);
        return;
      }
      const auto found = jobs.find(*number);
      if (found == jobs.end()) return;
      std::function<void(bool)> done = std::move(found->second);
      jobs.erase(found);
      if (done) done((*f)[1] == "1");
      return;
    }
    case ViewMessageKind::Printed: {
      const auto number = ViewNumberField((*f)[0]);
      if (!number) break;
      const auto found = prints.find(*number);
      if (found == prints.end()) return;
      auto done = std::move(found->second);
      prints.erase(found);
      if (done) done(std::move((*f)[1]));
      return;
    }
    case ViewMessageKind::Refused: ++refusedDownloads; return;
    case ViewMessageKind::Key: {
      const auto key = ViewNumberField((*f)[0]);
      if (!key || *key > 0xFFFFFFFFu || ((*f)[1] != "1" && (*f)[1] != "0")) break;
      if (handlers.swallowedKeyPressed) handlers.swallowedKeyPressed(static_cast<unsigned>(*key), (*f)[1] == "1");
      return;
    }
    case ViewMessageKind::Loaded:
      uri = (*f)[0];
      ShowView();
      if (handlers.loaded) handlers.loaded((*f)[0]);
      return;
    default: break;
  }
  // Malformed, or what only the client sends: the view is not what it
  // should be, and is heard no more.
  g_warning("the HTML view sent a message it may not send; it is dropped");
  End();
}

void RemoteHtmlView::Impl::StartJob(ViewMessageKind kind, std::vector<std::string> fields, std::function<void(bool)> done) {
  if (dead) {
    if (done) done(false);
    return;
  }
  const std::uint64_t number = nextJob++;
  jobs[number] = std::move(done);
  fields.insert(fields.begin(), std::to_string(number));
  Send(kind, std::move(fields));
}

void RemoteHtmlView::Impl::ShowView() {
  if (loading != nullptr) gtk_widget_hide(loading);
}

void RemoteHtmlView::Impl::ShowFailure() {
  if (failureShown) return;
  failureShown = true;
  gtk_stack_set_visible_child(GTK_STACK(stack), failure);
}

void RemoteHtmlView::Impl::End(bool tellOwner) {
  if (dead) return;
  dead = true;
  StopUiTimeout(connectTimer);
  connectTimer = 0;
  ShowFailure();
  // What waits for the view is answered now.
  auto unfinished = std::move(jobs);
  jobs.clear();
  for (auto& [number, done] : unfinished) {
    if (done) done(false);
  }
  auto unprinted = std::move(prints);
  prints.clear();
  for (auto& [number, done] : unprinted) {
    if (done) done(std::nullopt);
  }
  // Nothing more is heard or sent (the channel may be the caller, which
  // allows this).
  channel.reset();
  if (tellOwner && handlers.ended) handlers.ended();
}

std::unique_ptr<RemoteHtmlView> RemoteHtmlView::Create(RemoteHtmlViewHandlers handlers) {
  if (!HasDisplay() || !handlers.start) return nullptr;
  auto impl = std::make_shared<Impl>();
  // A view program that is not there still gets its window: the window
  // says the page cannot be shown, instead of staying blank.
  std::error_code error;
  impl->viewProgram = std::filesystem::canonical(handlers.viewProgram, error);
  const bool programThere = !error;
  impl->handlers = std::move(handlers);
  impl->socket = gtk_socket_new();
  g_signal_connect(impl->socket, "hierarchy-changed", G_CALLBACK(OnHierarchyChanged), impl.get());
  g_signal_connect(impl->socket, "plug-removed", G_CALLBACK(OnPlugRemoved), impl.get());
  impl->failure = gtk_label_new(impl->handlers.failureText.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(impl->failure), TRUE);
  gtk_label_set_justify(GTK_LABEL(impl->failure), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(impl->failure), 60);
  // The view's place: the socket, and over it (when asked for) the loading
  // state. The socket is placed and shown at its size from the start, so
  // the view's window embeds, maps, loads and paints there as it always
  // does, hidden until its first page is in.
  GtkWidget* view = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(view), impl->socket);
  if (!impl->handlers.loadingText.empty()) {
    impl->loading = gtk_event_box_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(impl->loading), GTK_STYLE_CLASS_BACKGROUND);
    g_signal_connect(impl->loading, "draw", G_CALLBACK(OnLoadingDraw), nullptr);
    g_signal_connect(impl->loading, "realize", G_CALLBACK(KeepAboveTheView), nullptr);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_valign(content, GTK_ALIGN_CENTER);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_size_request(spinner, 32, 32);
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_box_pack_start(GTK_BOX(content), spinner, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), gtk_label_new(impl->handlers.loadingText.c_str()), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(impl->loading), content);
    gtk_overlay_add_overlay(GTK_OVERLAY(view), impl->loading);
  }
  impl->stack = gtk_stack_new();
  g_object_ref_sink(impl->stack);
  gtk_stack_add_named(GTK_STACK(impl->stack), view, "view");
  gtk_stack_add_named(GTK_STACK(impl->stack), impl->failure, "failure");
  gtk_widget_show_all(impl->stack);
  gtk_stack_set_visible_child(GTK_STACK(impl->stack), view);
  Impl* raw = impl.get();
  if (!programThere || !impl->StartView(impl)) {
    // Nothing to wait for: the window shows why at once.
    impl->End(false);
  } else {
    impl->connectTimer = StartUiTimeout(kViewConnectLimitMs, [raw] {
      raw->connectTimer = 0;
      if (!raw->greeted) {
        g_warning("the HTML view did not start in time");
        raw->End();
      }
      return false;
    });
  }
  return std::unique_ptr<RemoteHtmlView>(new RemoteHtmlView(std::move(impl)));
}

RemoteHtmlView::RemoteHtmlView(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

RemoteHtmlView::~RemoteHtmlView() {
  // Nothing is told any more; the view process ends when its connection
  // does.
  m_impl->handlers.ended = nullptr;
  m_impl->jobs.clear();
  StopUiTimeout(m_impl->connectTimer);
  m_impl->connectTimer = 0;
  m_impl->prints.clear();
  m_impl->dead = true;
  m_impl->channel.reset();
  g_signal_handlers_disconnect_by_data(m_impl->socket, m_impl.get());
  gtk_widget_destroy(m_impl->stack);
  g_object_unref(m_impl->stack);
}

_GtkWidget* RemoteHtmlView::Widget() const { return m_impl->stack; }

void RemoteHtmlView::Load(const std::string& url, const HttpHeaderList& headers) {
  std::vector<std::string> fields = {url};
  for (const auto& [name, value] : headers) {
    fields.push_back(name);
    fields.push_back(value);
  }
  m_impl->Send(ViewMessageKind::Load, std::move(fields));
}

void RemoteHtmlView::LoadHtml(const std::string& html) { m_impl->Send(ViewMessageKind::Html, {html}); }

void RemoteHtmlView::RunScript(const std::string& script) { m_impl->Send(ViewMessageKind::Script, {script}); }

void RemoteHtmlView::PrintToPdf(std::function<void(std::optional<std::string> pdf)> done) {
  if (m_impl->dead) {
    if (done) done(std::nullopt);
    return;
  }
  const std::uint64_t number = m_impl->nextJob++;
  m_impl->prints[number] = std::move(done);
  m_impl->Send(ViewMessageKind::PrintPdf, {std::to_string(number)});
}

void RemoteHtmlView::PrintWithDialog(std::function<void(bool printed)> done) {
  m_impl->StartJob(ViewMessageKind::PrintDialog, {}, std::move(done));
}

void RemoteHtmlView::SaveFile(const std::string& path, std::string bytes, std::function<void(bool written)> done) {
  m_impl->StartJob(ViewMessageKind::SaveFile, {path, std::move(bytes)}, std::move(done));
}

int RemoteHtmlView::RefusedDownloads() const { return m_impl->refusedDownloads; }

bool RemoteHtmlView::ShowsFailure() const { return m_impl->failureShown; }

bool RemoteHtmlView::ShowsLoading() const {
  return m_impl->loading != nullptr && gtk_widget_get_visible(m_impl->loading) && !m_impl->failureShown;
}

std::string RemoteHtmlView::Uri() const { return m_impl->uri; }

std::int32_t RemoteHtmlView::ViewProcessId() const { return m_impl->viewPid; }

bool RemoteHtmlView::Alive() const { return !m_impl->dead; }

}  // namespace platform::ui
