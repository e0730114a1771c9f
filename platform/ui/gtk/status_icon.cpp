#include "platform/ui/gtk/status_icon.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/text/codec.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/window_capture.h"

// GtkStatusIcon is the one road with the tray's double click and
// modifiers; GTK marks it deprecated.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace platform::ui {
namespace {

// The command of an item: the number after the last "_" of its id; 0 for
// none.
unsigned CommandOf(GtkWidget* item) {
  const char* id = gtk_buildable_get_name(GTK_BUILDABLE(item));
  if (id == nullptr) return 0;
  const char* number = std::strrchr(id, '_');
  if (number == nullptr || number[1] == '\0') return 0;
  char* end = nullptr;
  const unsigned long command = std::strtoul(number + 1, &end, 10);
  return *end == '\0' && command <= 0xFFFF ? static_cast<unsigned>(command) : 0;
}

}  // namespace

struct TrayMenu::Impl {
  GtkBuilder* builder = nullptr;
  GtkWidget* menu = nullptr;

  GtkWidget* Item(unsigned command) const {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
      GtkWidget* item = GTK_WIDGET(child->data);
      if (GTK_IS_MENU_ITEM(item) && CommandOf(item) == command) found = item;
    }
    g_list_free(children);
    return found;
  }
};

std::unique_ptr<TrayMenu> TrayMenu::Create(std::string_view templateXml, const std::string& menuId) {
  if (!HasDisplay()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->builder = gtk_builder_new();
  if (gtk_builder_add_from_string(impl->builder, templateXml.data(), templateXml.size(), nullptr) == 0) {
    g_object_unref(impl->builder);
    return nullptr;
  }
  GObject* menu = gtk_builder_get_object(impl->builder, menuId.c_str());
  if (menu == nullptr || !GTK_IS_MENU(menu)) {
    g_object_unref(impl->builder);
    return nullptr;
  }
  impl->menu = GTK_WIDGET(g_object_ref_sink(menu));
  return std::unique_ptr<TrayMenu>(new TrayMenu(std::move(impl)));
}

TrayMenu::TrayMenu(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

TrayMenu::~TrayMenu() {
  gtk_widget_destroy(m_impl->menu);
  g_object_unref(m_impl->menu);
  g_object_unref(m_impl->builder);
}

bool TrayMenu::Remove(unsigned command) {
  GtkWidget* item = m_impl->Item(command);
  if (item == nullptr) return false;
  gtk_widget_destroy(item);
  return true;
}

bool TrayMenu::RemoveLast() {
  GList* children = gtk_container_get_children(GTK_CONTAINER(m_impl->menu));
  GList* last = g_list_last(children);
  const bool removed = last != nullptr;
  if (removed) gtk_widget_destroy(GTK_WIDGET(last->data));
  g_list_free(children);
  return removed;
}

bool TrayMenu::Relabel(unsigned command, const std::wstring& label) {
  GtkWidget* item = m_impl->Item(command);
  if (item == nullptr) return false;
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), FALSE);
  gtk_menu_item_set_label(GTK_MENU_ITEM(item), text::WideToUtf8(label).c_str());
  return true;
}

bool TrayMenu::SetDefault(unsigned command) {
  GtkWidget* item = m_impl->Item(command);
  if (item == nullptr) return false;
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (label == nullptr || !GTK_IS_LABEL(label)) return false;
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  pango_attr_list_unref(attributes);
  return true;
}

std::string TrayMenu::Describe() const {
  std::string text;
  GList* children = gtk_container_get_children(GTK_CONTAINER(m_impl->menu));
  for (GList* child = children; child != nullptr; child = child->next) {
    GtkWidget* item = GTK_WIDGET(child->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      text += "-\n";
      continue;
    }
    const char* label = GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : nullptr;
    text += std::to_string(CommandOf(item)) + " " + (label != nullptr ? label : "") + "\n";
  }
  g_list_free(children);
  return text;
}

struct StatusIcon::Impl {
  GtkStatusIcon* icon = nullptr;
  StatusIconHandlers handlers;
  std::unique_ptr<TrayMenu> shown;
  std::function<void(unsigned)> chosen;
};

namespace {

gboolean OnButtonPress(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<StatusIcon::Impl*>(data);
  if (event->type == GDK_2BUTTON_PRESS && event->button == 1 && impl->handlers.doubleClick) {
    impl->handlers.doubleClick();
    return TRUE;
  }
  return FALSE;
}

gboolean OnButtonRelease(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<StatusIcon::Impl*>(data);
  if (event->button != 3 || !impl->handlers.rightClick) return FALSE;
  impl->handlers.rightClick((event->state & GDK_CONTROL_MASK) != 0, (event->state & GDK_SHIFT_MASK) != 0);
  return TRUE;
}

void OnItemActivated(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<StatusIcon::Impl*>(data);
  const unsigned command = CommandOf(GTK_WIDGET(item));
  if (command == 0 || !impl->chosen) return;
  std::function<void(unsigned)> chosen = impl->chosen;
  chosen(command);
}

}  // namespace

std::unique_ptr<StatusIcon> StatusIcon::Create(const std::filesystem::path& image, const std::wstring& tip,
                                               StatusIconHandlers handlers) {
  if (!HasDisplay()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  impl->icon = gtk_status_icon_new();
  if (!image.empty()) gtk_status_icon_set_from_file(impl->icon, image.c_str());
  gtk_status_icon_set_tooltip_text(impl->icon, text::WideToUtf8(tip).c_str());
  gtk_status_icon_set_title(impl->icon, text::WideToUtf8(tip).c_str());
  g_signal_connect(impl->icon, "button-press-event", G_CALLBACK(OnButtonPress), impl.get());
  g_signal_connect(impl->icon, "button-release-event", G_CALLBACK(OnButtonRelease), impl.get());
  gtk_status_icon_set_visible(impl->icon, TRUE);
  return std::unique_ptr<StatusIcon>(new StatusIcon(std::move(impl)));
}

StatusIcon::StatusIcon(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

StatusIcon::~StatusIcon() {
  g_signal_handlers_disconnect_by_data(m_impl->icon, m_impl.get());
  m_impl->shown.reset();
  gtk_status_icon_set_visible(m_impl->icon, FALSE);
  g_object_unref(m_impl->icon);
}

void StatusIcon::SetImage(const std::filesystem::path& image) {
  gtk_status_icon_set_from_file(m_impl->icon, image.c_str());
}

void StatusIcon::SetTooltip(const std::wstring& tip) {
  gtk_status_icon_set_tooltip_text(m_impl->icon, text::WideToUtf8(tip).c_str());
}

std::wstring StatusIcon::Tooltip() const {
  gchar* tip = gtk_status_icon_get_tooltip_text(m_impl->icon);
  std::wstring text = tip != nullptr ? text::Utf8ToWide(tip) : std::wstring();
  g_free(tip);
  return text;
}

void StatusIcon::SetVisible(bool visible) { gtk_status_icon_set_visible(m_impl->icon, visible ? TRUE : FALSE); }

bool StatusIcon::IsEmbedded() const { return gtk_status_icon_is_embedded(m_impl->icon) != FALSE; }

bool StatusIcon::Geometry(int* x, int* y, int* width, int* height) const {
  GdkRectangle area{};
  if (!gtk_status_icon_get_geometry(m_impl->icon, nullptr, &area, nullptr)) return false;
  *x = area.x;
  *y = area.y;
  *width = area.width;
  *height = area.height;
  return true;
}

void StatusIcon::Popup(std::unique_ptr<TrayMenu> menu, std::function<void(unsigned)> chosen) {
  m_impl->shown = std::move(menu);
  m_impl->chosen = std::move(chosen);
  if (!m_impl->shown) return;
  GtkWidget* widget = m_impl->shown->m_impl->menu;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child != nullptr; child = child->next) {
    if (GTK_IS_MENU_ITEM(child->data)) {
      g_signal_connect(child->data, "activate", G_CALLBACK(OnItemActivated), m_impl.get());
    }
  }
  g_list_free(children);
  gtk_widget_show_all(widget);
  gtk_menu_popup(GTK_MENU(widget), nullptr, nullptr, gtk_status_icon_position_menu, m_impl->icon, 3,
                 gtk_get_current_event_time());
}

TrayMenu* StatusIcon::ShownMenu() const { return m_impl->shown.get(); }

unsigned long StatusIcon::ShownMenuXid() const {
  if (!m_impl->shown) return 0;
  GtkWidget* top = gtk_widget_get_toplevel(m_impl->shown->m_impl->menu);
  return WidgetXid(top);
}

bool StatusIcon::SaveMenuScreenshot(const std::filesystem::path& png) const {
  if (!m_impl->shown) return false;
  return SaveWidgetScreenshot(gtk_widget_get_toplevel(m_impl->shown->m_impl->menu), png);
}

}  // namespace platform::ui

G_GNUC_END_IGNORE_DEPRECATIONS
