// The client's main window, in one run: from the show command to the start
// page loaded and painted, with the HTML view in its own process (our
// path), against the same page loaded in a WebKit view inside this process
// (the direct path, the window's road before the view moved out); the
// ratio of the two load times. And the
// resident memory of this process (the client) before the first showing,
// with the window shown, and hidden again, beside the view process's and
// WebKit's, against the direct path's.
// Needs a display and a session bus:
//   tests/gui/run_gui_test.sh <scratch> build/ci/bench/main_window_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "client/shell/page_view.h"
#include "client/shell/ksd/main_frame.h"
#include "platform/resources/resource_module.h"
#include "platform/text/codec.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "platform/ui/gtk/ui_timeout.h"
#include "platform/ui/webkit/html_view.h"
#include "tests/gui/testing/window_facts.h"

#include <gtk/gtk.h>

namespace {

bench::ScratchRoot g_root;
constexpr auto kLimit = std::chrono::seconds(120);

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The processes below `top`, `top` left out.
std::vector<pid_t> Descendants(pid_t top) {
  std::vector<pid_t> tree = testkit::ProcessTree(top);
  tree.erase(tree.begin());
  return tree;
}

double TreeMb(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (const pid_t pid : pids) sum += testkit::ResidentMb(pid);
  return sum;
}

bool PumpUntil(platform::ui::UiDispatcher& dispatcher, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  // The pixels are looked at on a tick: no event says "painted".
  const unsigned tick = platform::ui::StartUiTimeout(5, [] { return true; });
  dispatcher.PumpUntil([&] { return done() || std::chrono::steady_clock::now() > until; });
  platform::ui::StopUiTimeout(tick);
  return done();
}

void BM_MainWindowShowToStartPagePainted(benchmark::State& state) {
  if (!platform::ui::OpenDisplay("ksd")) {
    state.SkipWithError("no display: run under tests/gui/run_gui_test.sh");
    return;
  }
  platform::PeekMessage(nullptr, PM_NOREMOVE);
  platform::ui::UiDispatcher dispatcher;
  platform::ui::UiDispatcher::SetCurrent(&dispatcher);
  platform::resources::SetModuleSearchFolder(KS_RESOURCE_MODULES_DIR);
  platform::resources::SetCurrentModule(platform::resources::ResourceModule::Load("ksdloc_en-US"));

  double oursMs = 0, oursLoadedMs = 0, directMs = 0;
  double rssBeforeMb = 0, rssShownMb = 0, rssHiddenMb = 0, viewTreeMb = 0, directTreeMb = 0, directRssMb = 0;
  for (auto _ : state) {
    client::shell::MainFrameHost host;
    host.productName = [] { return std::wstring(L"Kinshield"); };
    host.viewProgram = KS_VIEW_PROGRAM;
    host.startView = [](platform::ui::ViewStartRequest request) {
      return client::shell::StartOwnViewProcess(KS_VIEW_PROGRAM, request);
    };
    auto frame = client::shell::CMainFrame::Create(host);
    if (!frame) {
      state.SkipWithError("no window");
      return;
    }
    rssBeforeMb = testkit::ResidentMb(getpid());
    const auto start = std::chrono::steady_clock::now();
    frame->RunCommand(client::shell::kCmdShowSplash);
    const auto startLoaded = [&] {
      return frame->View() != nullptr &&
             frame->View()->LastLoaded().find("/" + std::to_string(client::shell::kPageStart)) != std::string::npos;
    };
    PumpUntil(dispatcher, startLoaded);
    oursLoadedMs = Ms(std::chrono::steady_clock::now() - start);
    const bool painted = PumpUntil(
        dispatcher, [&] { return startLoaded() && testkit::ShowsPaintedContent(frame->View()->Html().Widget()); });
    oursMs = Ms(std::chrono::steady_clock::now() - start);
    if (!painted) {
      state.SkipWithError("the start page did not paint");
      return;
    }
    rssShownMb = testkit::ResidentMb(getpid());
    viewTreeMb = TreeMb({frame->View()->Html().ViewProcessId()}) +
                 TreeMb(Descendants(frame->View()->Html().ViewProcessId()));
    // Closing hides the window and gives it a fresh view, as the close box.
    frame->Window().Close();
    PumpUntil(dispatcher, [&] { return !frame->Window().IsVisible() && frame->View()->LoadCount() > 0; });
    rssHiddenMb = testkit::ResidentMb(getpid());
    frame.reset();

    // The direct path: the same page, WebKit inside this process.
    const std::string startPage = platform::text::WideToUtf8(
        client::shell::StartPageAddress(platform::resources::CurrentModule()->Path(), client::shell::StartPageFacts{}));
    platform::ui::SetResSchemeHandler([](const std::string& url, platform::ui::ResAnswer answer) {
      answer(client::shell::BundlePage(url));
    });
    const auto directStart = std::chrono::steady_clock::now();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), client::shell::kMainWindowWidth,
                                client::shell::kMainWindowHeight);
    platform::ui::HtmlViewHandlers handlers;
    std::string loaded;
    handlers.askNavigation = [](const std::string&, bool, std::function<void(bool)> answer) { answer(true); };
    handlers.loaded = [&loaded](const std::string& url) { loaded = url; };
    auto view = platform::ui::HtmlView::Create(std::move(handlers));
    gtk_container_add(GTK_CONTAINER(window), view->Widget());
    gtk_widget_show_all(window);
    view->Load(startPage);
    // Loaded, not painted: the pixels of a WebKit view inside this
    // process's own window do not show at the X server here (they stayed
    // white in every run), so the direct path is timed to its page loaded.
    const bool directPainted = PumpUntil(dispatcher, [&] { return !loaded.empty(); });
    directMs = Ms(std::chrono::steady_clock::now() - directStart);

    directRssMb = testkit::ResidentMb(getpid());
    directTreeMb = directRssMb + TreeMb(Descendants(getpid()));
    view.reset();
    gtk_widget_destroy(window);
    if (!directPainted) state.SkipWithError("the direct view loaded nothing");
  }
  platform::ui::UiDispatcher::SetCurrent(nullptr);
  state.counters["ours_painted_ms"] = oursMs;
  state.counters["ours_loaded_ms"] = oursLoadedMs;
  state.counters["direct_loaded_ms"] = directMs;
  state.counters["ratio"] = directMs > 0 ? oursLoadedMs / directMs : 0;
  state.counters["ksd_rss_before_mb"] = rssBeforeMb;
  state.counters["ksd_rss_shown_mb"] = rssShownMb;
  state.counters["ksd_rss_hidden_again_mb"] = rssHiddenMb;
  state.counters["view_processes_mb"] = viewTreeMb;
  state.counters["ours_total_shown_mb"] = rssShownMb + viewTreeMb;
  state.counters["direct_rss_shown_mb"] = directRssMb;
  state.counters["direct_total_shown_mb"] = directTreeMb;
  state.counters["memory_ratio"] = directTreeMb > 0 ? (rssShownMb + viewTreeMb) / directTreeMb : 0;
}
// A first showing happens once per process.
BENCHMARK(BM_MainWindowShowToStartPagePainted)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
