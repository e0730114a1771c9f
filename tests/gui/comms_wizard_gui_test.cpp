// The connection wizard on a virtual display against the stand-in web
// service and the stand-in categorisation server, the server up and down:
// each row's mark and word, both endings with their buttons, the
// installation run of the diagnostics tool (a recording stand-in) only
// after both tests passed, another try after a failure, the help page of
// the install folder opened from the failure ending, and a refused
// restart. Screenshots of both endings go to the shots folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "client/server/testing/server_test_support.h"
#include "client/shell/dialog_template.h"
#include "client/shell/ksd/comms_wizard.h"
#include "client/shell/lsp/install_state.h"
#include "platform/resources/resource_module.h"
#include "platform/shell/shell_open.h"
#include "platform/tcp/tcp_stream.h"
#include "platform/text/codec.h"
#include "platform/tcp/testing/closed_port.h"
#include "platform/ui/gtk/builder_controls.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/message_box.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "tests/gui/testing/gui_test_helpers.h"
#include "tests/standin/categorisation_standin.h"
#include "tests/testkit/wait_until.h"

namespace {

namespace fs = std::filesystem;
using client::shell::CCommsWizard;
using client::shell::CommsWizardHost;
using platform::ui::BuilderWindow;
using platform::ui::UiDispatcher;

UiDispatcher* g_dispatcher = nullptr;

class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(platform::ui::OpenDisplay("ksd")) << "no display: run under tests/gui/run_gui_test.sh";
    g_dispatcher = new UiDispatcher();
    UiDispatcher::SetCurrent(g_dispatcher);
    platform::resources::SetModuleSearchFolder(KS_RESOURCE_MODULES_DIR);
    platform::resources::SetCurrentModule(platform::resources::ResourceModule::Load("ksdloc_en-US"));
  }
  void TearDown() override {
    platform::shell::SetOpenerForTesting("");
    client::shell::SetDialogShownHook({});
    UiDispatcher::SetCurrent(nullptr);
    delete g_dispatcher;
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

std::atomic<BuilderWindow*> g_shown{nullptr};

// What the wizard shows, read on the user-interface thread.
struct Page {
  bool ending = false;
  std::wstring ending_text, service, server, cancel, retry;
  bool serviceShown = false, serverShown = false, retryShown = false, retryOn = false, helpShown = false,
       testOn = false;
};

Page ReadPage() {
  Page page;
  g_dispatcher->RunAndWait([&] {
    BuilderWindow* w = g_shown.load();
    if (w == nullptr) return;
    page.ending = platform::ui::IsShown(*w, "1042");
    page.ending_text = w->GetText("1042");
    page.service = w->GetText("1049");
    page.server = w->GetText("1050");
    page.serviceShown = platform::ui::IsShown(*w, "1039") && platform::ui::IsShown(*w, "1049");
    page.serverShown = platform::ui::IsShown(*w, "1045") && platform::ui::IsShown(*w, "1050");
    page.cancel = w->GetText("2");
    page.retry = w->GetText("1048");
    page.retryShown = platform::ui::IsShown(*w, "1048");
    page.retryOn = w->IsSensitive("1048");
    page.helpShown = platform::ui::IsShown(*w, "1047");
    page.testOn = w->IsSensitive("1051");
  });
  return page;
}

void Click(const char* id) {
  g_dispatcher->Post([id] {
    if (BuilderWindow* window = g_shown.load()) {
      if (GObject* button = window->Object(id)) g_signal_emit_by_name(button, "clicked");
    }
  });
}

// Waits until the window has drawn two frames since now, so that what was
// last shown or hidden is on the screen.
void WaitForPaint() {
  auto frames = std::make_shared<std::atomic<int>>(0);
  g_dispatcher->RunAndWait([&] {
    BuilderWindow* w = g_shown.load();
    GObject* root = w != nullptr ? w->Object(client::shell::kDialogRoot) : nullptr;
    if (root == nullptr) return;
    gtk_widget_queue_draw(GTK_WIDGET(root));
    gtk_widget_add_tick_callback(
        GTK_WIDGET(root),
        [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
          return ++**static_cast<std::shared_ptr<std::atomic<int>>*>(data) < 3 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new std::shared_ptr<std::atomic<int>>(frames),
        [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(data); });
  });
  EXPECT_TRUE(testkit::WaitUntil([&] { return frames->load() >= 3; }));
}

void Shoot(const char* name) {
  WaitForPaint();
  const fs::path shot = guitest::ShotsFolder() / name;
  bool saved = false;
  g_dispatcher->RunAndWait([&] {
    gdk_display_sync(gdk_display_get_default());
    if (BuilderWindow* w = g_shown.load()) saved = w->SaveScreenshot(shot);
  });
  EXPECT_TRUE(saved) << name;
}

using platform::tcp::testing::ClosedPort;

class CommsWizardGuiTest : public client::server::testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    if (HasFatalFailure()) return;
    // The diagnostics tool of the install folder records its runs.
    m_install = testkit::MakeTempDir("opt");
    m_runs = m_install / "runs";
    std::ofstream(m_install / "lwdiag") << "#!/bin/sh\necho \"$@\" >> " << m_runs.string() << "\n";
    ::chmod((m_install / "lwdiag").c_str(), 0755);
    client::server::testing::SetSetting(L"Dir", m_install.wstring());
    // The help pages where an installation puts them; the desktop's opener
    // records what it is given.
    fs::create_directories(m_install / "resources");
    fs::copy(KS_CLIENT_PAGES_DIR, m_install / "resources", fs::copy_options::recursive);
    m_opened = m_install / "opened";
    std::ofstream(m_install / "opener") << "#!/bin/sh\necho \"$1\" >> " << m_opened.string() << "\n";
    ::chmod((m_install / "opener").c_str(), 0755);
    platform::shell::SetOpenerForTesting((m_install / "opener").string());
    client::shell::SetDialogShownHook([](int, BuilderWindow& window) { g_shown = &window; });
  }
  void TearDown() override {
    platform::shell::SetOpenerForTesting("");
    client::shell::SetDialogShownHook({});
    g_shown = nullptr;
    if (m_agencyService) m_agencyService->Stop();
    m_categorisation.Stop();
    StandInFixture::TearDown();
  }

  // The web service's connection test names the categorisation server at
  // `port` of 127.0.0.1.
  void ServeNaming(std::uint16_t port) {
    if (m_agencyService) m_agencyService->Stop();
    tests::standin::StandInOptions options;
    options.certFile = m_certs.certFile;
    options.keyFile = m_certs.keyFile;
    options.serviceWord = client::server::testing::kServiceWord;
    options.agencyServer = "127.0.0.1";
    options.agencyPort = port;
    m_agencyService = std::make_unique<tests::standin::StandInService>(m_store, options);
    std::string error;
    ASSERT_TRUE(m_agencyService->Start(&error)) << error;
    PointAt(m_agencyService->port());
  }

  static std::string ReadText(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string TakeRuns() {
    std::ifstream in(m_runs);
    std::string runs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(m_runs);
    return runs;
  }

  // The real tests and installation; the restart and the message box are
  // the test's (a real restart would take the machine down).
  CommsWizardHost Host() {
    CommsWizardHost host = client::shell::InstalledCommsWizardHost();
    host.restart = [this] {
      ++m_restarts;
      return false;
    };
    host.messageBox = [this](const std::wstring& text, unsigned) {
      m_boxes.push_back(text);
      return platform::ui::IDOK;
    };
    return host;
  }

  // Runs the wizard with `driver` on a thread of its own (the member at
  // the screen); the wizard's state at the end.
  int Run(const std::function<void()>& driver) {
    CCommsWizard wizard(Host());
    std::thread member([&] {
      ASSERT_TRUE(testkit::WaitUntil([] { return g_shown.load() != nullptr && ReadPage().testOn; }));
      driver();
      Click(client::shell::kIdCancel);
    });
    EXPECT_EQ(wizard.DoModal(), platform::ui::IDCANCEL);
    member.join();
    g_shown = nullptr;
    return wizard.State();
  }

  fs::path m_install;
  fs::path m_runs;
  fs::path m_opened;
  tests::standin::CategorisationStandIn m_categorisation;
  std::unique_ptr<tests::standin::StandInService> m_agencyService;
  std::atomic<int> m_restarts{0};
  std::vector<std::wstring> m_boxes;
};

TEST_F(CommsWizardGuiTest, BothServersReachedInstallsTheFilterAndOffersTheRestart) {
  ASSERT_TRUE(m_categorisation.Start());
  ServeNaming(m_categorisation.Port());
  const int state = Run([&] {
    Click("1051");
    ASSERT_TRUE(testkit::WaitUntil([] {
      const Page p = ReadPage();
      return p.ending && p.retryShown;
    }));
    const Page page = ReadPage();
    EXPECT_TRUE(page.serviceShown);
    EXPECT_TRUE(page.serverShown);
    EXPECT_EQ(page.service, L"Passed");
    EXPECT_EQ(page.server, L"Passed");
    EXPECT_EQ(page.ending_text.rfind(L"This computer can reach the Kinshield servers.", 0), 0u) << page.ending_text;
    EXPECT_EQ(page.cancel, L"Close");
    EXPECT_EQ(page.retry, L"Restart Now");
    EXPECT_TRUE(page.retryOn);
    EXPECT_FALSE(page.helpShown);
    EXPECT_FALSE(page.testOn);
    Shoot("comms-wizard-passed.png");
    // A refused restart says so and leaves the wizard as it was.
    Click("1048");
    ASSERT_TRUE(testkit::WaitUntil([&] { return m_restarts.load() == 1 && ReadPage().retryOn; }));
  });
  EXPECT_EQ(state, client::shell::kCommsWizardPassed);
  // The tool's visible installation ran once, after the tests.
  EXPECT_EQ(TakeRuns(), ::geteuid() == 0 ? "-installlsp\n" : "");
  if (::geteuid() == 0) {
    EXPECT_EQ(client::shell::GetInstallState(), 1);
  }
  ASSERT_EQ(m_boxes.size(), 1u);
  EXPECT_EQ(m_boxes[0], L"Kinshield could not restart the computer. Please restart it yourself.");
}

TEST_F(CommsWizardGuiTest, AnUnreachableServerFailsItsRowAndAnotherTryPasses) {
  ServeNaming(ClosedPort());
  const int state = Run([&] {
    Click("1051");
    ASSERT_TRUE(testkit::WaitUntil([] { return ReadPage().ending; }));
    Page page = ReadPage();
    EXPECT_EQ(page.service, L"Passed");
    EXPECT_EQ(page.server, L"Failed");
    EXPECT_EQ(page.ending_text.rfind(L"This computer cannot reach the Kinshield servers.", 0), 0u) << page.ending_text;
    EXPECT_EQ(page.retry, L"Try Again");
    EXPECT_TRUE(page.retryShown && page.retryOn);
    EXPECT_TRUE(page.helpShown);
    EXPECT_EQ(page.cancel, L"Cancel");
    Shoot("comms-wizard-failed.png");
    EXPECT_EQ(TakeRuns(), "");

    // Help opens the installed page, which tells what to check and leads
    // back to this button.
    Click("1047");
    const std::string helpPage = (m_install / "resources" / "nocomms.htm").string();
    ASSERT_TRUE(testkit::WaitUntil([&] { return ReadText(m_opened) == helpPage + "\n"; })) << ReadText(m_opened);
    const std::string help = ReadText(helpPage);
    EXPECT_NE(help.find("<title>Kinshield cannot reach its servers</title>"), std::string::npos) << help;
    EXPECT_NE(help.find("<b>" + platform::text::WideToUtf8(page.retry) + "</b>"), std::string::npos) << help;

    // The server comes up: another try passes.
    ASSERT_TRUE(m_categorisation.Start());
    ServeNaming(m_categorisation.Port());
    Click("1048");
    ASSERT_TRUE(testkit::WaitUntil([] {
      const Page p = ReadPage();
      return p.ending && p.server == L"Passed" && p.retry == L"Restart Now";
    }));
    page = ReadPage();
    EXPECT_FALSE(page.helpShown);
    EXPECT_EQ(page.cancel, L"Close");
  });
  EXPECT_EQ(state, client::shell::kCommsWizardPassed);
  EXPECT_EQ(TakeRuns(), ::geteuid() == 0 ? "-installlsp\n" : "");
}

TEST_F(CommsWizardGuiTest, AnUnreachableWebServiceFailsBothRowsAndInstallsNothing) {
  ASSERT_TRUE(m_categorisation.Start());
  ServeNaming(m_categorisation.Port());
  m_agencyService->Stop();
  m_service->Stop();
  const int state = Run([&] {
    Click("1051");
    ASSERT_TRUE(testkit::WaitUntil([] { return ReadPage().ending; }));
    const Page page = ReadPage();
    EXPECT_EQ(page.service, L"Failed");
    EXPECT_EQ(page.server, L"Failed");
    EXPECT_TRUE(page.serverShown);
    EXPECT_TRUE(page.helpShown);
    EXPECT_EQ(page.retry, L"Try Again");
    Shoot("comms-wizard-no-service.png");
  });
  EXPECT_EQ(state, client::shell::kCommsWizardFailed);
  EXPECT_EQ(TakeRuns(), "");
  EXPECT_EQ(m_categorisation.Connections(), 0);
}

// Escape is the wizard's Cancel: it ends the wizard before any test ran.
TEST_F(CommsWizardGuiTest, EscapeCancelsTheWizard) {
  CCommsWizard wizard(Host());
  std::atomic<bool> ended{false};
  std::thread member([&] {
    ASSERT_TRUE(testkit::WaitUntil([] { return g_shown.load() != nullptr && ReadPage().testOn; }));
    Shoot("comms-wizard-escape.png");
    unsigned long xid = 0;
    g_dispatcher->RunAndWait([&] { xid = g_shown.load()->Xid(); });
    EXPECT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(xid) + " key Escape").c_str()), 0);
    if (!testkit::WaitUntil([&] { return ended.load(); })) {
      ADD_FAILURE() << "Escape left the wizard open";
      Click(client::shell::kIdCancel);
    }
  });
  EXPECT_EQ(wizard.DoModal(), platform::ui::IDCANCEL);
  ended = true;
  member.join();
  g_shown = nullptr;
  EXPECT_EQ(wizard.State(), client::shell::kCommsWizardReady);
  EXPECT_EQ(TakeRuns(), "");
}

}  // namespace
