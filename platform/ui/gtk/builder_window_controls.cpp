// The controls that the login, notice and public-access windows drive:
// lists, check boxes, entries' selections, pictures, drag strips and the
// window's keys and close box.
#include "platform/text/codec.h"
#include "platform/ui/gtk/builder_window.h"
#include "platform/ui/gtk/builder_window_impl.h"

namespace platform::ui {
namespace {

using HandlerMap = std::map<std::string, std::function<void()>>;

void RunHandlerOf(GObject* object, HandlerMap* handlers) {
  const char* id = static_cast<const char*>(g_object_get_data(object, "ks-control-id"));
  if (id == nullptr) return;
  auto it = handlers->find(id);
  if (it != handlers->end() && it->second) {
    std::function<void()> handler = it->second;  // may replace itself
    handler();
  }
}

void OnEditableChanged(GtkEditable* editable, gpointer data) {
  RunHandlerOf(G_OBJECT(editable), static_cast<HandlerMap*>(data));
}

void OnToggledSignal(GtkToggleButton* button, gpointer data) {
  RunHandlerOf(G_OBJECT(button), static_cast<HandlerMap*>(data));
}

gboolean OnWindowKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* impl = static_cast<BuilderWindow::Impl*>(data);
  if (impl->keyPress) {
    std::function<bool(unsigned, bool)> handler = impl->keyPress;  // may replace itself
    if (handler(event->keyval, (event->state & GDK_CONTROL_MASK) != 0)) return TRUE;
  }
  if (event->keyval == kKeyEscape && !impl->cancelId.empty()) return impl->CancelByKey() ? TRUE : FALSE;
  return FALSE;
}

gboolean OnDragPress(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  if (!GTK_IS_WINDOW(top)) return FALSE;
  gtk_window_begin_move_drag(GTK_WINDOW(top), static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                             static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

// The entry that holds a control's text: the control itself or a combo
// box's own entry.
GtkEntry* EntryOf(GObject* object) {
  if (object == nullptr) return nullptr;
  if (GTK_IS_ENTRY(object)) return GTK_ENTRY(object);
  if (GTK_IS_COMBO_BOX(object) && gtk_combo_box_get_has_entry(GTK_COMBO_BOX(object))) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(object));
    if (child != nullptr && GTK_IS_ENTRY(child)) return GTK_ENTRY(child);
  }
  return nullptr;
}

}  // namespace

namespace {

// A combo box's own arrow (a toggle button among its inner widgets) takes
// no keyboard focus.
void KeepArrowOutOfFocus(GtkWidget* child, gpointer) {
  if (GTK_IS_TOGGLE_BUTTON(child)) gtk_widget_set_can_focus(child, FALSE);
  if (GTK_IS_CONTAINER(child)) gtk_container_forall(GTK_CONTAINER(child), KeepArrowOutOfFocus, nullptr);
}

}  // namespace

bool BuilderWindow::SetListItems(const std::string& id, const std::vector<std::wstring>& items) {
  GObject* object = m_impl->Find(id);
  if (object == nullptr || !GTK_IS_COMBO_BOX_TEXT(object)) return false;
  gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(object));
  for (const std::wstring& item : items) {
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(object), text::WideToUtf8(item).c_str());
  }
  // With an entry, Tab from the typed text goes on to the next control, as
  // in a dialog's edit field: the arrow would otherwise take the focus once
  // the list has entries, and what the member typed next (a password) would
  // reach no field. The list still opens with the mouse or Alt+Down.
  if (gtk_combo_box_get_has_entry(GTK_COMBO_BOX(object))) {
    gtk_container_forall(GTK_CONTAINER(object), KeepArrowOutOfFocus, nullptr);
  }
  return true;
}

std::vector<std::wstring> BuilderWindow::ListItems(const std::string& id) const {
  std::vector<std::wstring> items;
  GObject* object = m_impl->Find(id);
  if (object == nullptr || !GTK_IS_COMBO_BOX(object)) return items;
  GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(object));
  const gint column = gtk_combo_box_get_entry_text_column(GTK_COMBO_BOX(object));
  GtkTreeIter iter;
  for (gboolean more = gtk_tree_model_get_iter_first(model, &iter); more; more = gtk_tree_model_iter_next(model, &iter)) {
    gchar* value = nullptr;
    gtk_tree_model_get(model, &iter, column < 0 ? 0 : column, &value, -1);
    items.push_back(value != nullptr ? text::Utf8ToWide(value) : std::wstring());
    g_free(value);
  }
  return items;
}

bool BuilderWindow::SelectListItem(const std::string& id, int index) {
  GObject* object = m_impl->Find(id);
  if (object == nullptr || !GTK_IS_COMBO_BOX(object)) return false;
  gtk_combo_box_set_active(GTK_COMBO_BOX(object), index);
  return true;
}

bool BuilderWindow::SelectTextRange(const std::string& id, int start, int end) {
  GtkEntry* entry = EntryOf(m_impl->Find(id));
  if (entry == nullptr) return false;
  gtk_editable_select_region(GTK_EDITABLE(entry), start, end);
  return true;
}

bool BuilderWindow::OnTextChanged(const std::string& id, std::function<void()> handler) {
  GtkEntry* entry = EntryOf(m_impl->Find(id));
  if (entry == nullptr) return false;
  const bool connected = m_impl->changes.count(id) != 0;
  m_impl->changes[id] = std::move(handler);
  if (!connected) {
    g_object_set_data_full(G_OBJECT(entry), "ks-control-id", g_strdup(id.c_str()), g_free);
    g_signal_connect(entry, "changed", G_CALLBACK(OnEditableChanged), &m_impl->changes);
  }
  return true;
}

bool BuilderWindow::SetChecked(const std::string& id, bool checked) {
  GObject* object = m_impl->Find(id);
  if (object == nullptr || !GTK_IS_TOGGLE_BUTTON(object)) return false;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(object), checked ? TRUE : FALSE);
  return true;
}

bool BuilderWindow::IsChecked(const std::string& id) const {
  GObject* object = m_impl->Find(id);
  return object != nullptr && GTK_IS_TOGGLE_BUTTON(object) &&
         gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(object)) != FALSE;
}

bool BuilderWindow::OnToggled(const std::string& id, std::function<void()> handler) {
  GObject* object = m_impl->Find(id);
  if (object == nullptr || !GTK_IS_TOGGLE_BUTTON(object)) return false;
  const bool connected = m_impl->toggles.count(id) != 0;
  m_impl->toggles[id] = std::move(handler);
  if (!connected) {
    g_object_set_data_full(object, "ks-control-id", g_strdup(id.c_str()), g_free);
    g_signal_connect(object, "toggled", G_CALLBACK(OnToggledSignal), &m_impl->toggles);
  }
  return true;
}

bool BuilderWindow::SetVisible(const std::string& id, bool visible) {
  GObject* object = m_impl->Find(id);
  if (object == nullptr || !GTK_IS_WIDGET(object)) return false;
  gtk_widget_set_visible(GTK_WIDGET(object), visible ? TRUE : FALSE);
  // A control hidden before the window is shown stays hidden.
  gtk_widget_set_no_show_all(GTK_WIDGET(object), visible ? FALSE : TRUE);
  return true;
}

bool BuilderWindow::IsControlVisible(const std::string& id) const {
  GObject* object = m_impl->Find(id);
  return object != nullptr && GTK_IS_WIDGET(object) && gtk_widget_get_visible(GTK_WIDGET(object)) != FALSE;
}

bool BuilderWindow::Focus(const std::string& id) {
  GObject* object = m_impl->Find(id);
  if (object == nullptr || !GTK_IS_WIDGET(object)) return false;
  if (GtkEntry* entry = EntryOf(object)) {
    gtk_widget_grab_focus(GTK_WIDGET(entry));
  } else {
    gtk_widget_grab_focus(GTK_WIDGET(object));
  }
  return true;
}

bool BuilderWindow::SetImageFile(const std::string& id, const std::filesystem::path& file) {
  GObject* object = m_impl->Find(id);
  if (object == nullptr || !GTK_IS_IMAGE(object)) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (pixbuf == nullptr) return false;
  gtk_image_set_from_pixbuf(GTK_IMAGE(object), pixbuf);
  g_object_unref(pixbuf);
  return true;
}

bool BuilderWindow::SizeToImage(const std::string& id, const std::filesystem::path& file) {
  GObject* object = m_impl->Find(id);
  if (object == nullptr || !GTK_IS_WIDGET(object)) return false;
  int width = 0;
  int height = 0;
  if (gdk_pixbuf_get_file_info(file.c_str(), &width, &height) == nullptr) return false;
  if (GTK_IS_WINDOW(object)) {
    gtk_window_set_default_size(GTK_WINDOW(object), width, height);
    gtk_window_set_resizable(GTK_WINDOW(object), FALSE);
  }
  gtk_widget_set_size_request(GTK_WIDGET(object), width, height);
  return true;
}

bool BuilderWindow::MakeDragArea(const std::string& id) {
  GObject* object = m_impl->Find(id);
  if (object == nullptr || !GTK_IS_WIDGET(object)) return false;
  gtk_widget_add_events(GTK_WIDGET(object), GDK_BUTTON_PRESS_MASK);
  g_signal_connect(object, "button-press-event", G_CALLBACK(OnDragPress), nullptr);
  return true;
}

bool BuilderWindow::Embed(const std::string& id, GtkWidget* child) {
  GObject* object = m_impl->Find(id);
  if (object == nullptr || !GTK_IS_CONTAINER(object) || child == nullptr) return false;
  gtk_widget_set_hexpand(child, TRUE);
  gtk_widget_set_vexpand(child, TRUE);
  gtk_container_add(GTK_CONTAINER(object), child);
  gtk_widget_show(child);
  return true;
}

void BuilderWindow::Impl::ConnectKeys() {
  if (keySignal) return;
  keySignal = true;
  g_signal_connect(window, "key-press-event", G_CALLBACK(OnWindowKeyPress), this);
}

bool BuilderWindow::Impl::CancelByKey() {
  // A window at work (made insensitive meanwhile) takes no Cancel, and
  // neither does a Cancel button that is switched off: the key is swallowed.
  if (!gtk_widget_is_sensitive(window)) return true;
  GObject* cancel = Find(cancelId);
  if (cancel != nullptr && GTK_IS_BUTTON(cancel) && clicks.count(cancelId) != 0) {
    if (gtk_widget_is_sensitive(GTK_WIDGET(cancel))) gtk_button_clicked(GTK_BUTTON(cancel));
    return true;
  }
  CloseAsDesktop();
  return true;
}

void BuilderWindow::OnKeyPress(std::function<bool(unsigned keyValue, bool control)> handler) {
  m_impl->keyPress = std::move(handler);
  m_impl->ConnectKeys();
}

void BuilderWindow::SetCancelControl(const std::string& id) {
  m_impl->cancelId = id;
  m_impl->ConnectKeys();
}

void BuilderWindow::SetKeepAbove(bool above) { gtk_window_set_keep_above(GTK_WINDOW(m_impl->window), above ? TRUE : FALSE); }

void BuilderWindow::Center() { gtk_window_set_position(GTK_WINDOW(m_impl->window), GTK_WIN_POS_CENTER_ALWAYS); }

void BuilderWindow::SetAttention(bool on) {
  gtk_window_set_urgency_hint(GTK_WINDOW(m_impl->window), on ? TRUE : FALSE);
}

bool BuilderWindow::Geometry(int& x, int& y, int& width, int& height) const {
  GdkWindow* window = gtk_widget_get_window(m_impl->window);
  if (window == nullptr || !IsVisible()) return false;
  gdk_window_get_origin(window, &x, &y);
  width = gdk_window_get_width(window);
  height = gdk_window_get_height(window);
  return true;
}

}  // namespace platform::ui
