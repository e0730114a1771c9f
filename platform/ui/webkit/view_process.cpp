#include "platform/ui/webkit/view_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/framed_channel.h"
#include "platform/ui/view_message.h"
#include "platform/ui/webkit/html_view.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gtk/gtkx.h>

namespace platform::ui {
namespace {

// The bundle's pages with their pictures are the largest thing sent.
constexpr std::size_t kMaxMessageSize = 64u * 1024u * 1024u;

class ViewProcess {
 public:
  bool Start(int channel);
  void Run() { gtk_main(); }

 private:
  void OnMessage(const std::string& bytes);
  // The file writer's work: SaveFile jobs, nothing shown.
  void OnWriterMessage(const ViewMessage& message);
  // Prints the page into a private folder and sends its bytes back.
  void PrintPdf(const std::string& number);
  void Send(ViewMessageKind kind, std::vector<std::string> fields) {
    if (m_channel) m_channel->Send(EncodeViewMessage({kind, std::move(fields)}));
  }
  void Embed(std::uint64_t xid);
  // A key the client asked the view to swallow is told to the client
  // (Key); true when swallowed.
  bool SwallowKey(unsigned keyValue, bool control) {
    if (m_swallowed.count({keyValue, control}) == 0) return false;
    Send(ViewMessageKind::Key, {std::to_string(keyValue), control ? "1" : "0"});
    return true;
  }
  bool MakeView(bool outsidePage);
  void End();

  std::unique_ptr<FramedChannel> m_channel;
  std::unique_ptr<HtmlView> m_view;
  GtkWidget* m_plug = nullptr;
  std::set<std::pair<unsigned, bool>> m_swallowed;
  std::uint64_t m_nextNumber = 1;
  std::map<std::uint64_t, std::function<void(bool)>> m_navigations;
  std::map<std::uint64_t, ResAnswer> m_pages;
  bool m_writer = false;
  bool m_ended = false;
};

// Whether `fd` is a connected Unix stream socket, as a view's channel is.
bool IsChannel(int fd) {
  struct stat st {};
  int type = 0;
  socklen_t size = sizeof type;
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
         ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

bool ViewProcess::Start(int channel) {
  UniqueFd socket(channel);
  // Nothing the view starts (WebKit's processes) keeps a copy of it.
  if (!IsChannel(socket.Get()) || ::fcntl(socket.Get(), F_SETFD, FD_CLOEXEC) != 0) return false;
  if (!OpenDisplay("ksview")) return false;
  FramedChannelHandlers handlers;
  handlers.message = [this](std::string message) { OnMessage(message); };
  handlers.closed = [this] { End(); };
  m_channel = FramedChannel::Adopt(std::move(socket), std::move(handlers), kMaxMessageSize);
  if (!m_channel) return false;
  Send(ViewMessageKind::Hello, {});
  // Served only to the client's own views: an outside page's view has no
  // "res" scheme at all.
  SetResSchemeHandler([this](const std::string& url, ResAnswer answer) {
    if (m_ended) {
      answer(std::nullopt);
      return;
    }
    const std::uint64_t number = m_nextNumber++;
    m_pages[number] = std::move(answer);
    Send(ViewMessageKind::Resource, {std::to_string(number), url});
  });
  return true;
}

// The view is made when the client's first message came: an outside page
// (the first message says so) gets a view of its own kind.
bool ViewProcess::MakeView(bool outsidePage) {
  HtmlViewHandlers view;
  view.askNavigation = [this](const std::string& url, bool newWindow, std::function<void(bool)> answer) {
    if (m_ended) {
      answer(false);
      return;
    }
    const std::uint64_t number = m_nextNumber++;
    m_navigations[number] = std::move(answer);
    Send(ViewMessageKind::Navigate, {std::to_string(number), newWindow ? "1" : "0", url});
  };
  view.filterKey = [this](unsigned keyValue, bool control) { return SwallowKey(keyValue, control); };
  view.loaded = [this](const std::string& url) { Send(ViewMessageKind::Loaded, {url}); };
  view.uriChanged = [this](const std::string& url) { Send(ViewMessageKind::Uri, {url}); };
  view.downloadRefused = [this](const std::string& url) { Send(ViewMessageKind::Refused, {url}); };
  HtmlViewOptions options;
  options.outsidePage = outsidePage;
  m_view = HtmlView::Create(std::move(view), options);
  return m_view != nullptr;
}

void ViewProcess::Embed(std::uint64_t xid) {
  if (m_plug != nullptr || xid == 0 || xid > 0xFFFFFFFFu) return;
  m_plug = gtk_plug_new(static_cast<Window>(xid));
  gtk_container_add(GTK_CONTAINER(m_plug), m_view->Widget());
  // The plug goes with the client's window: the view ends with it.
  g_signal_connect(m_plug, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<ViewProcess*>(data);
                     self->m_plug = nullptr;
                     self->End();
                   }),
                   this);
  // The keys the X server gives the plug: while the pointer is over the page
  // they come here even when the client's window, not the page, has the
  // focus, and the client's window never sees them.
  g_signal_connect(m_plug, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) {
                     const bool control = (event->state & GDK_CONTROL_MASK) != 0;
                     return static_cast<ViewProcess*>(data)->SwallowKey(gdk_keyval_to_upper(event->keyval), control)
                                ? TRUE
                                : FALSE;
                   }),
                   this);
  gtk_widget_show_all(m_plug);
}

void ViewProcess::OnMessage(const std::string& bytes) {
  const std::optional<ViewMessage> message = DecodeViewMessage(bytes);
  if (!message) {
    End();
    return;
  }
  if (m_writer) {
    OnWriterMessage(*message);
    return;
  }
  if (!m_view) {
    if (message->kind == ViewMessageKind::Writer) {
      m_writer = true;
      return;
    }
    if (!MakeView(message->kind == ViewMessageKind::Outside)) {
      End();
      return;
    }
    if (message->kind == ViewMessageKind::Outside) return;
  }
  const std::vector<std::string>& f = message->fields;
  switch (message->kind) {
    case ViewMessageKind::Embed:
      if (const auto xid = ViewNumberField(f[0])) Embed(*xid);
      return;
    case ViewMessageKind::Load: {
      HttpHeaders headers;
      for (std::size_t i = 1; i + 1 < f.size(); i += 2) headers.emplace_back(f[i], f[i + 1]);
      m_view->Load(f[0], headers);
      return;
    }
    case ViewMessageKind::Html: m_view->LoadHtml(f[0]); return;
    case ViewMessageKind::Script: m_view->RunScript(f[0]); return;
    case ViewMessageKind::Decide: {
      const auto number = ViewNumberField(f[0]);
      const auto found = number ? m_navigations.find(*number) : m_navigations.end();
      if (found == m_navigations.end()) return;
      std::function<void(bool)> answer = std::move(found->second);
      m_navigations.erase(found);
      answer(f[1] == "1");
      return;
    }
    case ViewMessageKind::Page:
    case ViewMessageKind::NoPage: {
      const auto number = ViewNumberField(f[0]);
      const auto found = number ? m_pages.find(*number) : m_pages.end();
      if (found == m_pages.end()) return;
      ResAnswer answer = std::move(found->second);
      m_pages.erase(found);
      if (message->kind == ViewMessageKind::Page) {
        answer(ResPage{f[2], f[1]});
      } else {
        answer(std::nullopt);
      }
      return;
    }
    case ViewMessageKind::Swallow:
      m_swallowed.clear();
      for (std::size_t i = 0; i + 1 < f.size(); i += 2) {
        if (const auto key = ViewNumberField(f[i]); key && *key <= 0xFFFFFFFFu) {
          m_swallowed.insert({static_cast<unsigned>(*key), f[i + 1] == "1"});
        }
      }
      return;
    case ViewMessageKind::PrintPdf:
      if (!ViewNumberField(f[0])) break;
      PrintPdf(f[0]);
      return;
    case ViewMessageKind::PrintDialog: {
      if (!ViewNumberField(f[0])) break;
      m_view->PrintWithDialog([this, number = f[0]](bool printed) {
        Send(ViewMessageKind::Finished, {number, printed ? "1" : "0"});
      });
      return;
    }
    default:
      break;
  }
  // What only the view sends, a second "outside" or a bad number: nothing
  // the client asks.
  End();
}

void ViewProcess::OnWriterMessage(const ViewMessage& message) {
  const std::vector<std::string>& f = message.fields;
  if (message.kind != ViewMessageKind::SaveFile || !ViewNumberField(f[0])) {
    End();
    return;
  }
  // Written by this process, as the member: a file she may write.
  std::ofstream out(f[1], std::ios::binary | std::ios::trunc);
  out << f[2];
  out.close();
  Send(ViewMessageKind::Finished, {f[0], out ? "1" : "0"});
}

void ViewProcess::PrintPdf(const std::string& number) {
  // A folder of this process's own (0700): nobody else reads the page.
  gchar* folder = g_dir_make_tmp("ksview-print-XXXXXX", nullptr);
  if (folder == nullptr) {
    Send(ViewMessageKind::Finished, {number, "0"});
    return;
  }
  const std::string pdf = std::string(folder) + "/page.pdf";
  const std::string made = folder;
  g_free(folder);
  m_view->PrintToPdf(pdf, [this, number, pdf, made](bool written) {
    std::string bytes;
    if (written) {
      std::ifstream in(pdf, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      written = in.good() || in.eof();
    }
    ::unlink(pdf.c_str());
    ::rmdir(made.c_str());
    if (written) {
      Send(ViewMessageKind::Printed, {number, std::move(bytes)});
    } else {
      Send(ViewMessageKind::Finished, {number, "0"});
    }
  });
}

void ViewProcess::End() {
  if (m_ended) return;
  m_ended = true;
  // What waits for the client is cancelled.
  for (auto& [number, answer] : m_navigations) answer(false);
  m_navigations.clear();
  for (auto& [number, answer] : m_pages) answer(std::nullopt);
  m_pages.clear();
  gtk_main_quit();
}

}  // namespace

int RunViewProcess(int channel) {
  // First of all: nobody of the same account traces the view or reads its
  // memory (its starter guards it until this call).
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) return 1;
  auto process = std::make_unique<ViewProcess>();
  if (!process->Start(channel)) return 1;
  process->Run();
  return 0;
}

}  // namespace platform::ui
