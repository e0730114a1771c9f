#include "platform/ui/gtk/resume_watch.h"

#include <gio/gio.h>

namespace platform::ui {

struct ResumeWatch::State {
  std::function<void()> resumed;
  GCancellable* cancellable = nullptr;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  bool stopped = false;
};

namespace {

void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
              gpointer data) {
  const auto& state = *static_cast<std::shared_ptr<ResumeWatch::State>*>(data);
  if (state->stopped || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = TRUE;
  g_variant_get(parameters, "(b)", &sleeping);
  if (!sleeping && state->resumed) state->resumed();
}

void OnBus(GObject*, GAsyncResult* result, gpointer data) {
  // The state outlives the call: the holder below keeps it until here.
  auto* holder = static_cast<std::shared_ptr<ResumeWatch::State>*>(data);
  std::shared_ptr<ResumeWatch::State> state = *holder;
  delete holder;
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (bus == nullptr) return;
  if (state->stopped) {
    g_object_unref(bus);
    return;
  }
  state->bus = bus;
  state->subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &OnSignal, new std::shared_ptr<ResumeWatch::State>(state),
      [](gpointer data) { delete static_cast<std::shared_ptr<ResumeWatch::State>*>(data); });
}

}  // namespace

std::unique_ptr<ResumeWatch> ResumeWatch::Start(std::function<void()> resumed, bool systemBus) {
  auto state = std::make_shared<State>();
  state->resumed = std::move(resumed);
  state->cancellable = g_cancellable_new();
  g_bus_get(systemBus ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, state->cancellable, &OnBus,
            new std::shared_ptr<State>(state));
  return std::unique_ptr<ResumeWatch>(new ResumeWatch(std::move(state)));
}

ResumeWatch::ResumeWatch(std::shared_ptr<State> state) : m_state(std::move(state)) {}

ResumeWatch::~ResumeWatch() {
  m_state->stopped = true;
  g_cancellable_cancel(m_state->cancellable);
  g_object_unref(m_state->cancellable);
  if (m_state->bus != nullptr) {
    if (m_state->subscription != 0) g_dbus_connection_signal_unsubscribe(m_state->bus, m_state->subscription);
    g_object_unref(m_state->bus);
  }
}

bool ResumeWatch::Subscribed() const { return m_state->subscription != 0; }

}  // namespace platform::ui
