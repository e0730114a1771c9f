// The client face's start, cold, in one run: opening the display, the
// user-interface dispatcher, the resource bundle, the toast bridge (its
// signature checked) and the request queue, up to the first note that the
// notification service receives (our path), against one notification sent
// straight over a fresh D-Bus connection (the direct path); the ratio of
// the two, and the resident memory with the face up and no window open.
// Needs a display and a session bus with the fake notification service:
//   tests/gui/run_gui_test.sh <scratch> build/ci/bench/face_start_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "bench/bench_root.h"
#include "client/shell/ksd/resource_bundle_load.h"
#include "client/shell/ksd/toast_bridge_module.h"
#include "client/shell/ui_request_manager.h"
#include "client/shell/ui_services_proxy.h"
#include "platform/resources/resource_module.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "tests/fakenotify/fake_notify_service.h"
#include "tests/testkit/platform_install.h"

#include <gio/gio.h>

namespace {

bench::ScratchRoot g_root;

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ResidentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One notification over a connection of its own, as a program without the
// face would send it.
bool DirectNotify() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return false;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", g_variant_new("(susssasa{sv}i)", "Kinshield", 0u, "", "Kinshield", "direct", nullptr, nullptr, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

void BM_FaceStartToFirstNotification(benchmark::State& state) {
  testkit::FakeNotificationService service(KS_FAKE_NOTIFY_PROGRAM);
  if (!service.ready()) {
    state.SkipWithError("no notification service: run under tests/gui/run_gui_test.sh");
    return;
  }
  testkit::TrustTestSigner(KS_TEST_PKI_DIR);
  const std::filesystem::path install = std::filesystem::path(g_root.path) / "opt" / "kinshield";
  testkit::InstallSignedLibrary(KS_TOASTBRIDGE_LIBRARY, install);
  platform::resources::SetModuleSearchFolder(KS_RESOURCE_MODULES_DIR);

  double oursMs = 0;
  double directMs = 0;
  double rssMb = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!platform::ui::OpenDisplay("ksd")) {
      state.SkipWithError("no display: run under tests/gui/run_gui_test.sh");
      return;
    }
    platform::PeekMessage(nullptr, PM_NOREMOVE);
    platform::ui::UiDispatcher dispatcher;
    platform::ui::UiDispatcher::SetCurrent(&dispatcher);
    platform::resources::SetCurrentModule(client::shell::LoadResourceBundle(L"en-US"));
    client::shell::ToastBridgeModule bridge;
    bridge.Load(install.wstring());
    UIRequestManager& manager = GetUIRequestManager();
    manager.SetToasts(bridge.Factory());
    manager.Start();
    UIServicesProxy().ShowTimeRemaining(3600, 8000);
    const bool arrived = service.Next().has_value();
    oursMs = Ms(std::chrono::steady_clock::now() - start);
    rssMb = ResidentMb();
    manager.Stop();
    manager.SetToasts({});
    platform::ui::UiDispatcher::SetCurrent(nullptr);
    if (!arrived) {
      state.SkipWithError("the note did not arrive");
      return;
    }
    const auto directStart = std::chrono::steady_clock::now();
    const bool sent = DirectNotify() && service.Next().has_value();
    directMs = Ms(std::chrono::steady_clock::now() - directStart);
    if (!sent) state.SkipWithError("the direct notification did not arrive");
  }
  state.counters["ours_ms"] = oursMs;
  state.counters["direct_ms"] = directMs;
  state.counters["ratio"] = directMs > 0 ? oursMs / directMs : 0;
  state.counters["rss_idle_mb"] = rssMb;
}
// A cold start happens once per process.
BENCHMARK(BM_FaceStartToFirstNotification)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
