#include "platform/ui/gtk/builder_window.h"
#include "platform/ui/gtk/builder_window_impl.h"

#include <map>
#include <optional>

#include "platform/text/codec.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/shared_controls.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "platform/ui/gtk/window_capture.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace platform::ui {

namespace {

void OnButtonClicked(GtkButton* button, gpointer data) {
  auto* clicks = static_cast<std::map<std::string, std::function<void()>>*>(data);
  const char* id = gtk_buildable_get_name(GTK_BUILDABLE(button));
  if (id == nullptr) return;
  auto it = clicks->find(id);
  if (it != clicks->end() && it->second) {
    std::function<void()> handler = it->second;  // may replace itself
    handler();
  }
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<BuilderWindow::Impl*>(data)->CloseAsDesktop();
  return TRUE;  // never destroyed under its owner
}

}  // namespace

void BuilderWindow::Impl::CloseAsDesktop() {
  if (onClose) {
    // The owner decides: a modal run goes on until it ends it.
    std::function<void()> handler = onClose;  // may destroy the window later, never now
    handler();
  } else {
    closed = true;  // ends a modal run, which hides the window
  }
}

std::unique_ptr<BuilderWindow> BuilderWindow::Create(std::string_view templateXml, const std::string& rootId) {
  if (!HasDisplay()) return nullptr;
  RegisterSharedControls();  // templates name them by class
  auto impl = std::make_unique<Impl>();
  impl->builder = gtk_builder_new();
  GError* error = nullptr;
  if (gtk_builder_add_from_string(impl->builder, templateXml.data(), static_cast<gsize>(templateXml.size()), &error) ==
      0) {
    g_clear_error(&error);
    g_object_unref(impl->builder);
    return nullptr;
  }
  GObject* root = impl->Find(rootId);
  if (root == nullptr || !GTK_IS_WINDOW(root)) {
    g_object_unref(impl->builder);
    return nullptr;
  }
  impl->window = GTK_WIDGET(root);
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(OnDelete), impl.get());
  return std::unique_ptr<BuilderWindow>(new BuilderWindow(std::move(impl)));
}

BuilderWindow::BuilderWindow(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

BuilderWindow::~BuilderWindow() {
  gtk_widget_destroy(m_impl->window);
  g_object_unref(m_impl->builder);
}

bool BuilderWindow::SetText(const std::string& id, const std::wstring& text) {
  GObject* object = m_impl->Find(id);
  const std::string utf8 = text::WideToUtf8(text);
  if (object == nullptr) return false;
  if (IsLargeTextButton(object)) {
    SetLargeTextButtonCaption(object, text);
  } else if (GTK_IS_LABEL(object)) {
    gtk_label_set_text(GTK_LABEL(object), utf8.c_str());
  } else if (GTK_IS_ENTRY(object)) {
    gtk_entry_set_text(GTK_ENTRY(object), utf8.c_str());
  } else if (GTK_IS_BUTTON(object)) {
    gtk_button_set_label(GTK_BUTTON(object), utf8.c_str());
  } else if (GTK_IS_WINDOW(object)) {
    gtk_window_set_title(GTK_WINDOW(object), utf8.c_str());
  } else {
    return false;
  }
  return true;
}

std::wstring BuilderWindow::GetText(const std::string& id) const {
  GObject* object = m_impl->Find(id);
  const char* value = nullptr;
  if (object == nullptr) return {};
  if (IsLargeTextButton(object)) return LargeTextButtonCaption(object);
  if (GTK_IS_LABEL(object)) value = gtk_label_get_text(GTK_LABEL(object));
  else if (GTK_IS_ENTRY(object)) value = gtk_entry_get_text(GTK_ENTRY(object));
  else if (GTK_IS_BUTTON(object)) value = gtk_button_get_label(GTK_BUTTON(object));
  else if (GTK_IS_WINDOW(object)) value = gtk_window_get_title(GTK_WINDOW(object));
  return value != nullptr ? text::Utf8ToWide(value) : std::wstring();
}

bool BuilderWindow::SetSensitive(const std::string& id, bool sensitive) {
  GObject* object = m_impl->Find(id);
  if (object == nullptr || !GTK_IS_WIDGET(object)) return false;
  gtk_widget_set_sensitive(GTK_WIDGET(object), sensitive ? TRUE : FALSE);
  return true;
}

bool BuilderWindow::IsSensitive(const std::string& id) const {
  GObject* object = m_impl->Find(id);
  return object != nullptr && GTK_IS_WIDGET(object) && gtk_widget_get_sensitive(GTK_WIDGET(object)) != FALSE;
}

bool BuilderWindow::OnClicked(const std::string& id, std::function<void()> handler) {
  GObject* object = m_impl->Find(id);
  if (object == nullptr || !GTK_IS_BUTTON(object)) return false;
  const bool connected = m_impl->clicks.count(id) != 0;
  m_impl->clicks[id] = std::move(handler);
  if (!connected) g_signal_connect(object, "clicked", G_CALLBACK(OnButtonClicked), &m_impl->clicks);
  return true;
}

void BuilderWindow::Show() {
  m_impl->closed = false;
  gtk_widget_show_all(m_impl->window);
  gtk_window_present(GTK_WINDOW(m_impl->window));
}

void BuilderWindow::Hide() { gtk_widget_hide(m_impl->window); }

bool BuilderWindow::IsVisible() const { return gtk_widget_get_visible(m_impl->window) != FALSE; }

int BuilderWindow::RunModal(int closedAnswer) {
  m_impl->modalAnswer.reset();
  gtk_window_set_modal(GTK_WINDOW(m_impl->window), TRUE);
  Show();
  auto done = [this] { return m_impl->modalAnswer.has_value() || m_impl->closed; };
  if (UiDispatcher* dispatcher = UiDispatcher::Current()) {
    dispatcher->PumpUntil(done);
  } else {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }
  gtk_window_set_modal(GTK_WINDOW(m_impl->window), FALSE);
  Hide();
  return m_impl->modalAnswer.value_or(closedAnswer);
}

void BuilderWindow::EndModal(int answer) {
  m_impl->modalAnswer = answer;
  if (UiDispatcher* dispatcher = UiDispatcher::Current()) dispatcher->Wake();
}

void BuilderWindow::OnClose(std::function<void()> handler) { m_impl->onClose = std::move(handler); }

GObject* BuilderWindow::Object(const std::string& id) const { return m_impl->Find(id); }

unsigned long BuilderWindow::Xid() const { return WidgetXid(m_impl->window); }

bool BuilderWindow::SaveScreenshot(const std::filesystem::path& png) const {
  return IsVisible() && SaveWidgetScreenshot(m_impl->window, png);
}

}  // namespace platform::ui
