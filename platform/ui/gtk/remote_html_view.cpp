#include "platform/ui/gtk/remote_html_view.h"

#include <unistd.h>

#include <system_error>

#include "platform/process/process_list.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/framed_channel.h"
#include "platform/ui/gtk/view_rendezvous.h"
#include "platform/ui/view_message.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gtk/gtkx.h>

namespace platform::ui {

// The view's own messages are small; a larger one is not the view's.
constexpr std::size_t kMaxViewReport = 1024u * 1024u;

struct RemoteHtmlView::Impl {
  RemoteHtmlViewHandlers handlers;
  std::filesystem::path viewProgram;  // resolved
  GtkWidget* socket = nullptr;
  std::unique_ptr<RendezvousListener> listener;
  std::unique_ptr<FramedChannel> channel;
  std::vector<std::string> waiting;  // encoded messages for the view, before it connected
  std::string uri;
  std::int32_t viewPid = 0;
  bool embedSent = false;
  bool dead = false;

  void Send(ViewMessageKind kind, std::vector<std::string> fields) {
    std::string bytes = EncodeViewMessage({kind, std::move(fields)});
    if (channel) {
      channel->Send(bytes);
    } else if (!dead) {
      waiting.push_back(std::move(bytes));
    }
  }
  void OnConnected(UniqueFd connection, SocketPeer peer);
  void SendEmbedWhenPlaced();
  void OnReport(const std::string& bytes);
  void Drop() {
    dead = true;
    listener.reset();
    waiting.clear();
    // Not here: the channel may be the caller; it is closed and unwatched.
  }
};

namespace {

void OnHierarchyChanged(GtkWidget*, GtkWidget*, gpointer data) {
  static_cast<RemoteHtmlView::Impl*>(data)->SendEmbedWhenPlaced();
}

// The socket stays when the view's window leaves it (the view ended).
gboolean OnPlugRemoved(GtkSocket*, gpointer) { return TRUE; }

}  // namespace

void RemoteHtmlView::Impl::SendEmbedWhenPlaced() {
  if (embedSent || !channel) return;
  GtkWidget* top = gtk_widget_get_toplevel(socket);
  if (top == nullptr || !gtk_widget_is_toplevel(top)) return;
  const Window xid = gtk_socket_get_id(GTK_SOCKET(socket));
  if (xid == 0) return;
  embedSent = true;
  channel->Send(EncodeViewMessage({ViewMessageKind::Embed, {std::to_string(xid)}}));
}

void RemoteHtmlView::Impl::OnConnected(UniqueFd connection, SocketPeer peer) {
  if (channel || dead) return;
  // The member's own process running the view program, nothing else: the
  // name of the rendezvous is no secret.
  if (peer.uid != ::geteuid()) return;
  std::error_code error;
  const std::filesystem::path running = process::ExecutablePath(static_cast<std::uint32_t>(peer.pid));
  if (running.empty() || !std::filesystem::equivalent(running, viewProgram, error) || error) return;
  FramedChannelHandlers channelHandlers;
  channelHandlers.message = [this](std::string message) { OnReport(message); };
  channelHandlers.closed = [this] { Drop(); };
  channel = FramedChannel::Adopt(std::move(connection), std::move(channelHandlers), kMaxViewReport);
  if (!channel) return;
  viewPid = peer.pid;
  // One view: nobody else connects from now on.
  listener.reset();
  std::vector<std::string> keys;
  for (const auto& [key, control] : handlers.swallowedKeys) {
    keys.push_back(std::to_string(key));
    keys.push_back(control ? "1" : "0");
  }
  channel->Send(EncodeViewMessage({ViewMessageKind::Swallow, std::move(keys)}));
  SendEmbedWhenPlaced();
  for (const std::string& bytes : waiting) channel->Send(bytes);
  waiting.clear();
}

void RemoteHtmlView::Impl::OnReport(const std::string& bytes) {
  const std::optional<ViewMessage> message = DecodeViewMessage(bytes);
  const std::vector<std::string>* f = message ? &message->fields : nullptr;
  switch (message ? message->kind : ViewMessageKind::Embed) {
    case ViewMessageKind::Navigate: {
      const auto number = ViewNumberField((*f)[0]);
      if (!number) break;
      const bool allowed = handlers.decideNavigation && handlers.decideNavigation((*f)[2]);
      channel->Send(EncodeViewMessage({ViewMessageKind::Decide, {(*f)[0], allowed ? "1" : "0"}}));
      return;
    }
    case ViewMessageKind::Resource: {
      if (!ViewNumberField((*f)[0])) break;
      std::optional<ResPage> page = handlers.resolveRes ? handlers.resolveRes((*f)[1]) : std::nullopt;
      if (page) {
        channel->Send(EncodeViewMessage({ViewMessageKind::Page, {(*f)[0], page->mimeType, std::move(page->bytes)}}));
      } else {
        channel->Send(EncodeViewMessage({ViewMessageKind::NoPage, {(*f)[0]}}));
      }
      return;
    }
    case ViewMessageKind::Uri: uri = (*f)[0]; return;
    case ViewMessageKind::Loaded:
      uri = (*f)[0];
      if (handlers.loaded) handlers.loaded((*f)[0]);
      return;
    default: break;
  }
  // Malformed, or what only the client sends: the view is not what it
  // should be, and is heard no more.
  g_warning("the HTML view sent a message it may not send; it is dropped");
  Drop();
  channel.reset();
}

std::unique_ptr<RemoteHtmlView> RemoteHtmlView::Create(RemoteHtmlViewHandlers handlers) {
  if (!HasDisplay() || !handlers.start) return nullptr;
  auto impl = std::make_unique<Impl>();
  std::error_code error;
  impl->viewProgram = std::filesystem::canonical(handlers.viewProgram, error);
  if (error) return nullptr;
  impl->handlers = std::move(handlers);
  impl->socket = gtk_socket_new();
  g_object_ref_sink(impl->socket);
  g_signal_connect(impl->socket, "hierarchy-changed", G_CALLBACK(OnHierarchyChanged), impl.get());
  g_signal_connect(impl->socket, "plug-removed", G_CALLBACK(OnPlugRemoved), impl.get());
  gtk_widget_show(impl->socket);
  const std::string token = MakeViewToken();
  Impl* raw = impl.get();
  impl->listener = RendezvousListener::Listen(
      token, [raw](UniqueFd connection, SocketPeer peer) { raw->OnConnected(std::move(connection), peer); });
  if (!impl->listener || !impl->handlers.start(token)) {
    g_object_unref(impl->socket);
    return nullptr;
  }
  return std::unique_ptr<RemoteHtmlView>(new RemoteHtmlView(std::move(impl)));
}

RemoteHtmlView::RemoteHtmlView(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

RemoteHtmlView::~RemoteHtmlView() {
  // The view process ends when its connection does.
  m_impl->channel.reset();
  m_impl->listener.reset();
  g_signal_handlers_disconnect_by_data(m_impl->socket, m_impl.get());
  gtk_widget_destroy(m_impl->socket);
  g_object_unref(m_impl->socket);
}

_GtkWidget* RemoteHtmlView::Widget() const { return m_impl->socket; }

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

std::string RemoteHtmlView::Uri() const { return m_impl->uri; }

std::int32_t RemoteHtmlView::ViewProcessId() const { return m_impl->viewPid; }

bool RemoteHtmlView::Alive() const { return !m_impl->dead; }

}  // namespace platform::ui
