#include "platform/ui/gtk/frame_window.h"

#include "platform/text/codec.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/window_capture.h"

namespace platform::ui {

struct FrameWindow::Impl {
  GtkWidget* window = nullptr;
  std::function<void()> onClose;
};

namespace {

gboolean OnDelete(GtkWidget* window, GdkEvent*, gpointer data) {
  gtk_widget_hide(window);
  auto* impl = static_cast<FrameWindow::Impl*>(data);
  if (impl->onClose) {
    std::function<void()> onClose = impl->onClose;  // may replace itself
    onClose();
  }
  return TRUE;  // never destroyed by the close box
}

}  // namespace

std::unique_ptr<FrameWindow> FrameWindow::Create(const FrameOptions& options, std::function<void()> onClose) {
  if (!HasDisplay()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->onClose = std::move(onClose);
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(impl->window);
  GtkWindow* window = GTK_WINDOW(impl->window);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // Set after GTK's start, which would otherwise put the program's class.
  gtk_window_set_wmclass(window, options.windowClass.c_str(), options.windowClass.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(window, text::WideToUtf8(options.title).c_str());
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_widget_set_size_request(impl->window, options.width, options.height);
  gtk_window_set_default_size(window, options.width, options.height);
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(OnDelete), impl.get());
  // The X window exists (unmapped) from the start, so tools find it by its
  // class while it is hidden.
  gtk_widget_realize(impl->window);
  return std::unique_ptr<FrameWindow>(new FrameWindow(std::move(impl)));
}

FrameWindow::FrameWindow(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

FrameWindow::~FrameWindow() {
  g_signal_handlers_disconnect_by_data(m_impl->window, m_impl.get());
  gtk_widget_destroy(m_impl->window);
  g_object_unref(m_impl->window);
}

void FrameWindow::SetTitle(const std::wstring& title) {
  gtk_window_set_title(GTK_WINDOW(m_impl->window), text::WideToUtf8(title).c_str());
}

std::wstring FrameWindow::Title() const {
  const char* title = gtk_window_get_title(GTK_WINDOW(m_impl->window));
  return title != nullptr ? text::Utf8ToWide(title) : std::wstring();
}

bool FrameWindow::SetIconFile(const std::filesystem::path& image) {
  return gtk_window_set_icon_from_file(GTK_WINDOW(m_impl->window), image.c_str(), nullptr) != FALSE;
}

void FrameWindow::ShowCentred() {
  gtk_window_set_position(GTK_WINDOW(m_impl->window), GTK_WIN_POS_CENTER);
  gtk_widget_show_all(m_impl->window);
  gtk_window_present(GTK_WINDOW(m_impl->window));
}

void FrameWindow::Hide() { gtk_widget_hide(m_impl->window); }

void FrameWindow::Close() { gtk_window_close(GTK_WINDOW(m_impl->window)); }

bool FrameWindow::IsVisible() const { return gtk_widget_get_visible(m_impl->window) != FALSE; }

void FrameWindow::SetContent(GtkWidget* content) {
  if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(m_impl->window))) gtk_widget_destroy(old);
  if (content == nullptr) return;
  gtk_container_add(GTK_CONTAINER(m_impl->window), content);
  if (IsVisible()) gtk_widget_show_all(content);
}

unsigned long FrameWindow::Xid() const { return WidgetXid(m_impl->window); }

bool FrameWindow::SaveScreenshot(const std::filesystem::path& png) const {
  return SaveWidgetScreenshot(m_impl->window, png);
}

}  // namespace platform::ui
