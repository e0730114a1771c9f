// kssnihost: the tests' own StatusNotifierItem watcher and host on the
// session bus, as a desktop's panel (GNOME's AppIndicator extension, KDE's
// system tray) is one: it takes the items that register, and shows their
// properties and D-Bus menus as such a host reads them.
//
//   kssnihost watch          owns org.kde.StatusNotifierWatcher until it is
//                            ended; writes "ready" once it owns the name,
//                            then "registered <item>" and "unregistered
//                            <item>" (an item is its bus name and path)
//   kssnihost props          the newest item's properties, "Name=value" a
//                            line
//   kssnihost menu           its menu as a host shows it (after asking
//                            "about to show"): "<id><TAB><label>" a line,
//                            "-" for a separator, hidden items left out,
//                            "<TAB>disabled" after a disabled one
//   kssnihost layout         the same without asking first, as the hosts
//                            that never ask read the menu
//   kssnihost click <label>  clicks the menu's item of that label
//
// Exit codes: 0 done, 2 no item registered, 3 no such menu item, 1 any
// other failure (written on standard error).
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// The item's program may be busy for a while on a loaded machine.
constexpr gint kCallTimeoutMs = 60000;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// ---- watch ------------------------------------------------------------------

struct Item {
  std::string name;  // bus name and path
  guint watch = 0;
};
std::vector<Item> g_items;
GDBusNodeInfo* g_node = nullptr;
GMainLoop* g_loop = nullptr;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Emit(GDBusConnection* bus, const char* signal, const std::string& item) {
  g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, signal, g_variant_new("(s)", item.c_str()),
                                nullptr);
}

void OnItemVanished(GDBusConnection* bus, const gchar* busName, gpointer) {
  for (auto it = g_items.begin(); it != g_items.end();) {
    if (it->name.rfind(std::string(busName) + "/", 0) == 0) {
      Say("unregistered " + it->name);
      Emit(bus, "StatusNotifierItemUnregistered", it->name);
      g_bus_unwatch_name(it->watch);
      it = g_items.erase(it);
    } else {
      ++it;
    }
  }
}

void OnWatcherCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // A path names an object of the caller; a bus name, its usual path.
    const std::string busName = service[0] == '/' ? std::string(sender) : std::string(service);
    const std::string item = busName + (service[0] == '/' ? std::string(service) : "/StatusNotifierItem");
    bool known = false;
    for (const Item& i : g_items) known = known || i.name == item;
    if (!known) {
      Item added{item, 0};
      added.watch = g_bus_watch_name_on_connection(bus, busName.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                   OnItemVanished, nullptr, nullptr);
      g_items.push_back(added);
      Say("registered " + item);
      Emit(bus, "StatusNotifierItemRegistered", item);
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* OnWatcherProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                            GError**, gpointer) {
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const Item& i : g_items) g_variant_builder_add(&items, "s", i.name.c_str());
    return g_variant_builder_end(&items);
  }
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

const GDBusInterfaceVTable kWatcherVTable = {OnWatcherCall, OnWatcherProperty, nullptr, {nullptr}};

void OnBus(GDBusConnection* bus, const gchar*, gpointer) {
  g_dbus_connection_register_object(bus, kWatcherPath, g_node->interfaces[0], &kWatcherVTable, nullptr, nullptr,
                                    nullptr);
}

void OnName(GDBusConnection* bus, const gchar*, gpointer) {
  g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierHostRegistered", nullptr,
                                nullptr);
  Say("ready");
}

void OnNameLost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "kssnihost: cannot own %s\n", kWatcherName);
  g_main_loop_quit(g_loop);
}

gboolean OnEnd(gpointer) {
  g_main_loop_quit(g_loop);
  return G_SOURCE_REMOVE;
}

int Watch() {
  g_node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, OnEnd, nullptr);
  g_unix_signal_add(SIGINT, OnEnd, nullptr);
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, OnBus,
                                     OnName, OnNameLost, nullptr, nullptr);
  g_main_loop_run(g_loop);
  for (const Item& i : g_items) g_bus_unwatch_name(i.watch);
  g_bus_unown_name(owner);
  g_main_loop_unref(g_loop);
  g_dbus_node_info_unref(g_node);
  return 0;
}

// ---- the host's side ----------------------------------------------------------

GVariant* Call(GDBusConnection* bus, const std::string& service, const std::string& path, const char* interface,
               const char* method, GVariant* parameters, const char* replyType) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), interface, method, parameters,
                                  replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                  kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "kssnihost: %s.%s: %s\n", interface, method, error != nullptr ? error->message : "?");
    g_clear_error(&error);
  }
  return reply;
}

// The newest item registered with the watcher: its bus name and path.
bool NewestItem(GDBusConnection* bus, std::string* service, std::string* path) {
  GVariant* reply = Call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"), "(v)");
  if (reply == nullptr) return false;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  gsize count = 0;
  const gchar** items = g_variant_get_strv(boxed, &count);
  std::string item = count > 0 ? items[count - 1] : "";
  g_free(items);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  const std::size_t slash = item.find('/');
  if (slash == std::string::npos) return false;
  *service = item.substr(0, slash);
  *path = item.substr(slash);
  return true;
}

std::string Printed(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(value, nullptr);
  }
  gchar* text = g_variant_print(value, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

int Props(GDBusConnection* bus, const std::string& service, const std::string& path) {
  GVariant* reply = Call(bus, service, path, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", kItemInterface), "(a{sv})");
  if (reply == nullptr) return 1;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a{sv})", &iter);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(iter, "{&sv}", &key, &value)) {
    Say(std::string(key) + "=" + Printed(value));
    g_variant_unref(value);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return 0;
}

struct MenuEntry {
  int id = 0;
  std::string label;  // "-" for a separator
  bool enabled = true;
};

// The menu's first level, after the host's "about to show" when `askFirst`
// (hosts that do not ask read the layout as the item exported it).
bool ReadMenu(GDBusConnection* bus, const std::string& service, const std::string& itemPath, std::string* menuPath,
              std::vector<MenuEntry>* entries, bool askFirst = true) {
  GVariant* reply = Call(bus, service, itemPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, "Menu"), "(v)");
  if (reply == nullptr) return false;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  *menuPath = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  if (askFirst) {
    if (GVariant* shown = Call(bus, service, *menuPath, kMenuInterface, "AboutToShow", g_variant_new("(i)", 0), nullptr)) {
      g_variant_unref(shown);
    }
  }
  const gchar* wanted[] = {"label", "type", "visible", "enabled", nullptr};
  GVariant* layout = Call(bus, service, *menuPath, kMenuInterface, "GetLayout",
                          g_variant_new("(ii^as)", 0, -1, wanted), "(u(ia{sv}av))");
  if (layout == nullptr) return false;
  guint revision = 0;
  gint rootId = 0;
  GVariantIter* rootProperties = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(layout, "(u(ia{sv}av))", &revision, &rootId, &rootProperties, &children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(children, "v", &child)) {
    MenuEntry entry;
    GVariantIter* properties = nullptr;
    GVariantIter* grandChildren = nullptr;
    g_variant_get(child, "(ia{sv}av)", &entry.id, &properties, &grandChildren);
    bool visible = true;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(properties, "{&sv}", &key, &value)) {
      if (g_strcmp0(key, "label") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        for (const char* c = g_variant_get_string(value, nullptr); *c != '\0'; ++c) {
          if (*c != '_') entry.label.push_back(*c);
        }
      } else if (g_strcmp0(key, "type") == 0 && g_strcmp0(g_variant_get_string(value, nullptr), "separator") == 0) {
        entry.label = "-";
      } else if (g_strcmp0(key, "visible") == 0) {
        visible = g_variant_get_boolean(value) != FALSE;
      } else if (g_strcmp0(key, "enabled") == 0) {
        entry.enabled = g_variant_get_boolean(value) != FALSE;
      }
      g_variant_unref(value);
    }
    g_variant_iter_free(properties);
    g_variant_iter_free(grandChildren);
    g_variant_unref(child);
    if (visible) entries->push_back(entry);
  }
  g_variant_iter_free(rootProperties);
  g_variant_iter_free(children);
  g_variant_unref(layout);
  return true;
}

int Menu(GDBusConnection* bus, const std::string& service, const std::string& path, bool askFirst) {
  std::string menuPath;
  std::vector<MenuEntry> entries;
  if (!ReadMenu(bus, service, path, &menuPath, &entries, askFirst)) return 1;
  for (const MenuEntry& entry : entries) {
    Say(std::to_string(entry.id) + "\t" + entry.label + (entry.enabled ? "" : "\tdisabled"));
  }
  return 0;
}

int Click(GDBusConnection* bus, const std::string& service, const std::string& path, const std::string& label) {
  std::string menuPath;
  std::vector<MenuEntry> entries;
  if (!ReadMenu(bus, service, path, &menuPath, &entries)) return 1;
  for (const MenuEntry& entry : entries) {
    if (entry.label != label) continue;
    GVariant* done = Call(bus, service, menuPath, kMenuInterface, "Event",
                          g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (done == nullptr) return 1;
    g_variant_unref(done);
    Say("clicked " + std::to_string(entry.id));
    return 0;
  }
  std::fprintf(stderr, "kssnihost: the menu has no item \"%s\"\n", label.c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "watch") return Watch();
  if (mode != "props" && mode != "menu" && mode != "layout" && !(mode == "click" && argc > 2)) {
    std::fprintf(stderr, "usage: kssnihost watch | props | menu | layout | click <label>\n");
    return 1;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "kssnihost: no session bus: %s\n", error != nullptr ? error->message : "?");
    g_clear_error(&error);
    return 1;
  }
  std::string service;
  std::string path;
  int code = 2;
  if (NewestItem(bus, &service, &path)) {
    if (mode == "props") code = Props(bus, service, path);
    else if (mode == "menu") code = Menu(bus, service, path, true);
    else if (mode == "layout") code = Menu(bus, service, path, false);
    else code = Click(bus, service, path, argv[2]);
  }
  g_object_unref(bus);
  return code;
}
