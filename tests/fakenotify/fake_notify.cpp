// ksfakenotify: the tests' own freedesktop notification service. It owns
// org.freedesktop.Notifications on the session bus, answers every Notify
// with a new id and records the call as one line on standard output:
//   notify <TAB> app name <TAB> summary <TAB> body <TAB> desktop-entry hint
//          <TAB> app icon
// (tabs, line ends and backslashes in a field written as \t, \n and \\).
// "ready" is written once the name is owned, so a test never calls before
// the service is there. It ends when its standard input closes.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

guint32 g_nextId = 1;
GMainLoop* g_loop = nullptr;

std::string Field(const char* text) {
  std::string out;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\t') out += "\\t";
    else if (*p == '\n') out += "\\n";
    else if (*p == '\\') out += "\\\\";
    else out.push_back(*p);
  }
  return out;
}

void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar* app = nullptr;
    guint32 replaces = 0;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    const gchar* entry = "";
    g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    std::printf("notify\t%s\t%s\t%s\t%s\t%s\n", Field(app).c_str(), Field(summary).c_str(), Field(body).c_str(),
                Field(entry).c_str(), Field(icon).c_str());
    std::fflush(stdout);
    g_variant_unref(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_nextId++));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "ksfakenotify", "Kinshield tests", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

const GDBusInterfaceVTable kVTable = {OnCall, nullptr, nullptr, {nullptr}};
GDBusNodeInfo* g_node = nullptr;

void OnBus(GDBusConnection* connection, const gchar*, gpointer) {
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", g_node->interfaces[0], &kVTable,
                                    nullptr, nullptr, nullptr);
}

void OnName(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void OnNameLost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "ksfakenotify: cannot own org.freedesktop.Notifications\n");
  g_main_loop_quit(g_loop);
}

gboolean OnInput(GIOChannel*, GIOCondition, gpointer) {
  char buffer[256];
  if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  g_node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnInput, nullptr);
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
                                     G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, OnBus, OnName, OnNameLost, nullptr,
                                     nullptr);
  g_main_loop_run(g_loop);
  g_bus_unown_name(owner);
  g_io_channel_unref(input);
  g_main_loop_unref(g_loop);
  g_dbus_node_info_unref(g_node);
  return 0;
}
