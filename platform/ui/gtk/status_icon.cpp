#include "platform/ui/gtk/status_icon.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/text/codec.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/window_capture.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

// GtkStatusIcon is the one road to an XEmbed tray with its double click and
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

// The menu's items, in order.
std::vector<GtkWidget*> ItemsOf(GtkWidget* menu) {
  std::vector<GtkWidget*> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr; child = child->next) items.push_back(GTK_WIDGET(child->data));
  g_list_free(children);
  return items;
}

}  // namespace

struct TrayMenu::Impl {
  GtkBuilder* builder = nullptr;
  GtkWidget* menu = nullptr;
  unsigned defaultCommand = 0;

  GtkWidget* Item(unsigned command) const {
    for (GtkWidget* item : ItemsOf(menu)) {
      if (GTK_IS_MENU_ITEM(item) && CommandOf(item) == command) return item;
    }
    return nullptr;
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
  const std::vector<GtkWidget*> items = ItemsOf(m_impl->menu);
  if (items.empty()) return false;
  gtk_widget_destroy(items.back());
  return true;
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
  m_impl->defaultCommand = command;
  return true;
}

void TrayMenu::TidySeparators() {
  bool afterItem = false;  // an item since the last separator kept
  GtkWidget* pending = nullptr;
  for (GtkWidget* item : ItemsOf(m_impl->menu)) {
    if (!GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      afterItem = true;
      pending = nullptr;
      continue;
    }
    if (!afterItem) {
      gtk_widget_destroy(item);
      continue;
    }
    afterItem = false;
    pending = item;
  }
  if (pending != nullptr) gtk_widget_destroy(pending);
}

std::string TrayMenu::Describe() const {
  std::string text;
  for (GtkWidget* item : ItemsOf(m_impl->menu)) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      text += "-\n";
      continue;
    }
    const char* label = GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : nullptr;
    text += std::to_string(CommandOf(item)) + " " + (label != nullptr ? label : "") + "\n";
  }
  return text;
}

struct StatusIcon::Impl {
  GtkStatusIcon* icon = nullptr;         // the XEmbed icon
  AppIndicator* indicator = nullptr;     // the StatusNotifierItem; null without a session bus
  GtkWidget* itemMenu = nullptr;         // the item's menu, as exported
  GtkWidget* placeholder = nullptr;      // its one hidden item, kept for good
  DbusmenuMenuitem* itemMenuRoot = nullptr;
  StatusIconHandlers handlers;
  std::unique_ptr<TrayMenu> shown;       // popped up at the XEmbed icon
  std::unique_ptr<TrayMenu> exported;    // whose items the item's menu holds
  std::string exportedKey;               // what they are (ExportKey)
  std::function<void(unsigned)> chosen;
  std::filesystem::path image;
  bool visible = true;
  bool hosted = false;   // an item host took the item
  bool standIn = false;  // the XEmbed icon stands in for the item

  void StandIn(bool on) {
    standIn = on;
    gtk_status_icon_set_visible(icon, standIn && visible ? TRUE : FALSE);
  }
  void ShowImage();
  void FillItemMenu(std::unique_ptr<TrayMenu> menu);
  void OnItemHostAsks();
};

namespace {

// What a menu shows: its items, labels and default item.
std::string ExportKey(const TrayMenu* menu, unsigned defaultCommand) {
  return menu != nullptr ? menu->Describe() + "default " + std::to_string(defaultCommand) : std::string();
}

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

// ---- The StatusNotifierItem ---------------------------------------------
//
// The library makes an XEmbed icon of its own when no watcher of items
// runs (its "fallback"), one without our double click, modifiers or menus.
// A class of ours makes it bring ours instead, and take it away again when
// a watcher comes ("unfallback").

constexpr const char* kImplKey = "ks-status-icon";

StatusIcon::Impl* ImplOf(AppIndicator* indicator) {
  return static_cast<StatusIcon::Impl*>(g_object_get_data(G_OBJECT(indicator), kImplKey));
}

GtkStatusIcon* BringXembedIcon(AppIndicator* indicator) {
  if (StatusIcon::Impl* impl = ImplOf(indicator)) {
    impl->hosted = false;
    impl->StandIn(true);
  }
  return nullptr;
}

void TakeXembedIconAway(AppIndicator* indicator, GtkStatusIcon*) {
  if (StatusIcon::Impl* impl = ImplOf(indicator)) impl->StandIn(false);
}

struct KsTrayIndicator {
  AppIndicator parent;
};
struct KsTrayIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(KsTrayIndicator, ks_tray_indicator, APP_INDICATOR_TYPE)

void ks_tray_indicator_init(KsTrayIndicator*) {}

void ks_tray_indicator_class_init(KsTrayIndicatorClass* klass) {
  AppIndicatorClass* base = APP_INDICATOR_CLASS(klass);
  base->fallback = BringXembedIcon;
  base->unfallback = TakeXembedIconAway;
}

// A host registered the item (true), or the watcher went (false: the
// library's fallback brings the XEmbed icon after its own short wait).
void OnConnectionChanged(AppIndicator* indicator, gboolean connected, gpointer) {
  StatusIcon::Impl* impl = ImplOf(indicator);
  if (impl == nullptr) return;
  impl->hosted = connected != FALSE;
  if (impl->hosted) impl->StandIn(false);
}

void OnAboutToShow(DbusmenuMenuitem*, gpointer data) { static_cast<StatusIcon::Impl*>(data)->OnItemHostAsks(); }

// The item's id: the program's name (its D-Bus object is named by it).
std::string ItemId() {
  const char* name = g_get_prgname();
  std::string id = name != nullptr && name[0] != '\0' ? name : "ksd";
  for (char& c : id) {
    if (!g_ascii_isalnum(c)) c = '_';
  }
  return id;
}

}  // namespace

void StatusIcon::Impl::ShowImage() {
  if (!image.empty()) gtk_status_icon_set_from_file(icon, image.c_str());
  if (indicator == nullptr || image.empty()) return;
  // Hosts look the name up in the theme folder the item names.
  const std::string folder = image.parent_path().string();
  const char* current = app_indicator_get_icon_theme_path(indicator);
  if (current == nullptr || folder != current) app_indicator_set_icon_theme_path(indicator, folder.c_str());
  app_indicator_set_icon_full(indicator, image.stem().c_str(), gtk_status_icon_get_title(icon));
}

void StatusIcon::Impl::FillItemMenu(std::unique_ptr<TrayMenu> menu) {
  if (itemMenu == nullptr) return;
  const std::string key = ExportKey(menu.get(), menu ? menu->m_impl->defaultCommand : 0);
  // Each change of the menu is a new layout that hosts fetch again (and
  // redraw, when it is open): only real changes.
  if (key == exportedKey && (exported != nullptr) == (menu != nullptr)) return;
  exportedKey = key;
  app_indicator_set_secondary_activate_target(indicator, nullptr);
  for (GtkWidget* item : ItemsOf(itemMenu)) {
    if (item != placeholder) gtk_widget_destroy(item);
  }
  exported = std::move(menu);
  if (!exported) return;
  GtkWidget* defaultItem = nullptr;
  for (GtkWidget* item : ItemsOf(exported->m_impl->menu)) {
    g_object_ref(item);
    gtk_container_remove(GTK_CONTAINER(exported->m_impl->menu), item);
    gtk_menu_shell_append(GTK_MENU_SHELL(itemMenu), item);
    g_object_unref(item);
    if (GTK_IS_MENU_ITEM(item)) g_signal_connect(item, "activate", G_CALLBACK(OnItemActivated), this);
    if (exported->m_impl->defaultCommand != 0 && CommandOf(item) == exported->m_impl->defaultCommand) {
      defaultItem = item;
    }
    // Hidden items are not shown by the host.
    gtk_widget_show_all(item);
  }
  if (defaultItem != nullptr) app_indicator_set_secondary_activate_target(indicator, defaultItem);
}

void StatusIcon::Impl::OnItemHostAsks() {
  // The owner's right click brings the menu of now, with the keys held
  // (the owner exports none while its windows keep the menu off).
  if (!handlers.rightClick) return;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  const guint held = keymap != nullptr ? gdk_keymap_get_modifier_state(keymap) : 0;
  handlers.rightClick((held & GDK_CONTROL_MASK) != 0, (held & GDK_SHIFT_MASK) != 0);
}

std::unique_ptr<StatusIcon> StatusIcon::Create(const std::filesystem::path& image, const std::wstring& tip,
                                               StatusIconHandlers handlers) {
  if (!HasDisplay()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  impl->image = image;
  const std::string title = text::WideToUtf8(tip);
  impl->icon = gtk_status_icon_new();
  gtk_status_icon_set_tooltip_text(impl->icon, title.c_str());
  gtk_status_icon_set_title(impl->icon, title.c_str());
  g_signal_connect(impl->icon, "button-press-event", G_CALLBACK(OnButtonPress), impl.get());
  g_signal_connect(impl->icon, "button-release-event", G_CALLBACK(OnButtonRelease), impl.get());
  gtk_status_icon_set_visible(impl->icon, FALSE);

  // The item needs the session bus; without one the XEmbed icon is all.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    g_object_unref(bus);
    const std::string id = ItemId();
    impl->indicator = APP_INDICATOR(g_object_new(ks_tray_indicator_get_type(), "id", id.c_str(), "category",
                                                 "ApplicationStatus", nullptr));
    g_object_set_data(G_OBJECT(impl->indicator), kImplKey, impl.get());
    g_signal_connect(impl->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(OnConnectionChanged),
                     nullptr);
    app_indicator_set_title(impl->indicator, title.c_str());
    impl->itemMenu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    // The D-Bus menu tells of a host's "about to show" only for a menu that
    // has items: a hidden one stays, so that the first showing (and one
    // after an empty answer) asks for the menu of the moment too.
    impl->placeholder = gtk_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->itemMenu), impl->placeholder);
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->itemMenu));
    DbusmenuServer* server = nullptr;
    g_object_get(impl->indicator, "dbus-menu-server", &server, nullptr);
    if (server != nullptr) {
      g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &impl->itemMenuRoot, nullptr);
      g_object_unref(server);
    }
    if (impl->itemMenuRoot != nullptr) {
      g_signal_connect(impl->itemMenuRoot, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(OnAboutToShow),
                       impl.get());
    }
    impl->ShowImage();
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  } else {
    impl->ShowImage();
    impl->StandIn(true);
  }
  return std::unique_ptr<StatusIcon>(new StatusIcon(std::move(impl)));
}

StatusIcon::StatusIcon(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

StatusIcon::~StatusIcon() {
  g_signal_handlers_disconnect_by_data(m_impl->icon, m_impl.get());
  if (m_impl->itemMenuRoot != nullptr) {
    g_signal_handlers_disconnect_by_data(m_impl->itemMenuRoot, m_impl.get());
    g_object_unref(m_impl->itemMenuRoot);
  }
  if (m_impl->indicator != nullptr) {
    // Gone from the bus, and no late call finds this object.
    app_indicator_set_status(m_impl->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_set_data(G_OBJECT(m_impl->indicator), kImplKey, nullptr);
    g_object_unref(m_impl->indicator);
  }
  if (m_impl->itemMenu != nullptr) {
    gtk_widget_destroy(m_impl->itemMenu);
    g_object_unref(m_impl->itemMenu);
  }
  m_impl->shown.reset();
  m_impl->exported.reset();
  gtk_status_icon_set_visible(m_impl->icon, FALSE);
  g_object_unref(m_impl->icon);
}

void StatusIcon::SetImage(const std::filesystem::path& image) {
  m_impl->image = image;
  m_impl->ShowImage();
}

void StatusIcon::SetTooltip(const std::wstring& tip) {
  const std::string title = text::WideToUtf8(tip);
  gtk_status_icon_set_tooltip_text(m_impl->icon, title.c_str());
  gtk_status_icon_set_title(m_impl->icon, title.c_str());
  if (m_impl->indicator != nullptr) app_indicator_set_title(m_impl->indicator, title.c_str());
}

std::wstring StatusIcon::Tooltip() const {
  gchar* tip = gtk_status_icon_get_tooltip_text(m_impl->icon);
  std::wstring text = tip != nullptr ? text::Utf8ToWide(tip) : std::wstring();
  g_free(tip);
  return text;
}

void StatusIcon::SetVisible(bool visible) {
  m_impl->visible = visible;
  m_impl->StandIn(m_impl->standIn);
  if (m_impl->indicator != nullptr) {
    app_indicator_set_status(m_impl->indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }
}

bool StatusIcon::IsEmbedded() const { return gtk_status_icon_is_embedded(m_impl->icon) != FALSE; }

bool StatusIcon::IsHostedAsItem() const { return m_impl->hosted; }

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
  m_impl->chosen = std::move(chosen);
  if (m_impl->hosted) {
    // The host shows the menu it asked for.
    m_impl->FillItemMenu(std::move(menu));
    return;
  }
  m_impl->shown = std::move(menu);
  if (!m_impl->shown) return;
  GtkWidget* widget = m_impl->shown->m_impl->menu;
  for (GtkWidget* item : ItemsOf(widget)) {
    if (GTK_IS_MENU_ITEM(item)) g_signal_connect(item, "activate", G_CALLBACK(OnItemActivated), m_impl.get());
  }
  gtk_widget_show_all(widget);
  gtk_menu_popup(GTK_MENU(widget), nullptr, nullptr, gtk_status_icon_position_menu, m_impl->icon, 3,
                 gtk_get_current_event_time());
}

void StatusIcon::Export(std::unique_ptr<TrayMenu> menu, std::function<void(unsigned)> chosen) {
  if (m_impl->itemMenu == nullptr) return;
  m_impl->chosen = std::move(chosen);
  m_impl->FillItemMenu(std::move(menu));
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
