// The client's face on a virtual display and a session bus of the test's
// own (run_gui_test.sh): a box asked for by a worker thread, answered by a
// key press on screen; notes that become desktop notifications through the
// request queue and the toast bridge, throttled and escaped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "client/shell/app_message_box.h"
#include "client/shell/ksd/toast_bridge_module.h"
#include "client/shell/ui_request_manager.h"
#include "client/shell/ui_services_proxy.h"
#include "platform/text/codec.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/gtk/builder_window.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "tests/fakenotify/fake_notify_service.h"
#include "tests/gui/testing/gui_test_helpers.h"
#include "tests/gui/testing/toast_road.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/test_root.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gtk/gtk.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using guitest::WaitForWindow;
using guitest::ShotsFolder;
using platform::ui::UiDispatcher;

// The text of the box's message label, read on the user-interface thread.
std::string BoxLabelText() {
  std::string text;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    if (g_strcmp0(gtk_widget_get_name(window), platform::ui::kMessageBoxWidgetName) != 0) continue;
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    if (children != nullptr && GTK_IS_LABEL(children->data)) text = gtk_label_get_text(GTK_LABEL(children->data));
    g_list_free(children);
  }
  g_list_free(windows);
  return text;
}

// The icon the box shows, by its name in the icon theme; empty for none.
std::string BoxIconName() {
  std::string name;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    if (g_strcmp0(gtk_widget_get_name(window), platform::ui::kMessageBoxWidgetName) != 0) continue;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(window));
    G_GNUC_END_IGNORE_DEPRECATIONS
    const gchar* icon = nullptr;
    if (image != nullptr && GTK_IS_IMAGE(image) && gtk_widget_get_visible(image) &&
        gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_ICON_NAME) {
      gtk_image_get_icon_name(GTK_IMAGE(image), &icon, nullptr);
    }
    if (icon != nullptr) name = icon;
  }
  g_list_free(windows);
  return name;
}

class FaceGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(guitest::OpenTestDisplay()) << guitest::kNoDisplay;
    s_dispatcher = guitest::StartDispatcher();
  }
  static void TearDownTestSuite() {
    guitest::StopDispatcher(s_dispatcher);
  }
  static UiDispatcher* s_dispatcher;
};
UiDispatcher* FaceGuiTest::s_dispatcher = nullptr;

// A worker asks; the box shows on the user-interface thread, which keeps
// its loop turning; the member's key press is the worker's answer.
TEST_F(FaceGuiTest, ABoxAskedByAWorkerIsAnsweredByAKeyPress) {
  const struct {
    unsigned flags;
    int answer;  // Return presses the default button
    const char* icon;  // the box's kind, as the desktop's theme draws it
    const char* shot;
  } cases[] = {
      {platform::ui::MB_YESNO | platform::ui::MB_ICONQUESTION, platform::ui::IDYES, "dialog-question", "box-yes.png"},
      {platform::ui::MB_YESNO | platform::ui::MB_ICONWARNING | platform::ui::MB_DEFBUTTON2, platform::ui::IDNO,
       "dialog-warning", "box-no.png"},
      {platform::ui::MB_OK | platform::ui::MB_ICONERROR, platform::ui::IDOK, "dialog-error", "box-error.png"},
      {platform::ui::MB_OK | platform::ui::MB_ICONINFORMATION, platform::ui::IDOK, "dialog-information",
       "box-information.png"},
      {platform::ui::MB_OK, platform::ui::IDOK, "", "box-plain.png"},
  };
  SetAppMessageBoxCaption(L"Kinshield");
  for (const auto& c : cases) {
    const std::wstring text = L"Block the site <b>games.example</b> for every member?";
    std::atomic<int> answer{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
      answer = AppMessageBox(text, c.flags);
      done = true;
      s_dispatcher->Wake();
    });
    std::string label;
    std::string icon;
    std::atomic<bool> shown{false};
    std::thread presser([&] {
      // Waits for the window itself, as the member would.
      const std::string xid = WaitForWindow("Kinshield");
      ASSERT_FALSE(xid.empty());
      s_dispatcher->RunAndWait([&] {
        label = BoxLabelText();
        icon = BoxIconName();
      });
      const fs::path shot = ShotsFolder() / c.shot;
      EXPECT_EQ(std::system(("import -window " + xid + " '" + shot.string() + "'").c_str()), 0);
      EXPECT_TRUE(fs::exists(shot));
      shown = true;
      EXPECT_EQ(std::system(("xdotool windowfocus --sync " + xid + " key Return").c_str()), 0);
    });
    s_dispatcher->PumpUntil([&] { return done.load(); });
    worker.join();
    presser.join();
    EXPECT_TRUE(shown.load());
    EXPECT_EQ(answer.load(), c.answer) << c.shot;
    EXPECT_EQ(icon, c.icon) << c.shot;
    // The text shows as written: the markup in it is not read.
    EXPECT_EQ(label, platform::text::WideToUtf8(text));
  }
}

// Notes posted by any thread reach the notification service through the
// queue's thread and the toast bridge: the same text within the minute
// once, its markup escaped.
TEST_F(FaceGuiTest, NotesBecomeNotificationsOnceAMinuteWithTheirTextEscaped) {
  testkit::FakeNotificationService service(KS_FAKE_NOTIFY_PROGRAM);
  ASSERT_TRUE(service.ready());
  guitest::ToastRoad toasts;
  ASSERT_TRUE(toasts.Start(KS_TOASTBRIDGE_LIBRARY, KS_TEST_PKI_DIR));
  UIServicesProxy proxy;
  std::thread poster([&] {
    proxy.ShowNote(L"Kinshield", L"Blocked: <b>Cheap games</b>", 8000, 1);
    proxy.ShowNote(L"Kinshield", L"Blocked: <b>Cheap games</b>", 8000, 1);  // within the minute: dropped
    proxy.ShowNote(L"Kinshield", L"You have 5 minutes left.", 8000, 2);
  });
  poster.join();
  const auto first = service.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->summary, "Kinshield");
  // One title: the application's name is the note's.
  EXPECT_EQ(first->app, "Kinshield");
  EXPECT_EQ(first->body, "Blocked: &lt;b&gt;Cheap games&lt;/b&gt;");
  EXPECT_EQ(first->desktopEntry, "Norvane.Lookward");
  const auto second = service.Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, "You have 5 minutes left.");
}

// The configuration tool's boxes are windows of their own on the desktop:
// the tool shows one and ends when it is answered. Run by a member, it
// cannot start the client (no install folder set); run by root, it starts
// none and says why.
TEST_F(FaceGuiTest, TheConfigurationToolsBoxIsAWindowOfItsOwn) {
  std::atomic<int> exitCode{-1};
  std::thread tool([&] { exitCode = std::system(("'" + std::string(KS_LWSETUP_PROGRAM) + "' -closewindows").c_str()); });
  const std::string xid = WaitForWindow(::geteuid() == 0 ? "Kinshield" : "Error running Kinshield");
  ASSERT_FALSE(xid.empty());
  const fs::path shot = ShotsFolder() / "lwsetup-start-failure.png";
  EXPECT_EQ(std::system(("import -window " + xid + " '" + shot.string() + "'").c_str()), 0);
  EXPECT_EQ(std::system(("xdotool windowfocus --sync " + xid + " key Return").c_str()), 0);
  tool.join();
  EXPECT_EQ(exitCode.load(), 0);
}

// A window from a template: controls found by their ids, its text and a
// button's sensitivity set from code, and a key press on screen ending its
// modal run through the button's handler.
TEST_F(FaceGuiTest, ATemplateWindowIsDrivenByItsControlIds) {
  constexpr std::string_view kTemplate = R"(<interface>
  <object class="GtkWindow" id="window">
    <property name="title">Template</property>
    <child><object class="GtkBox"><property name="orientation">vertical</property><property name="spacing">8</property>
      <property name="margin">12</property>
      <child><object class="GtkLabel" id="message"><property name="label">-</property></object></child>
      <child><object class="GtkEntry" id="name"/></child>
      <child><object class="GtkButton" id="ok"><property name="label">OK</property>
        <property name="sensitive">False</property><property name="can-default">True</property></object></child>
    </object></child>
  </object>
</interface>)";
  auto window = platform::ui::BuilderWindow::Create(kTemplate, "window");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(platform::ui::BuilderWindow::Create("<interface><broken", "window"), nullptr);
  EXPECT_EQ(platform::ui::BuilderWindow::Create(kTemplate, "message"), nullptr);  // not a window
  EXPECT_TRUE(window->SetText("window", L"Kinshield template"));
  EXPECT_TRUE(window->SetText("message", L"Hello <b>ella</b>"));
  EXPECT_TRUE(window->SetText("name", L"ella"));
  EXPECT_FALSE(window->SetText("nothing", L"x"));
  EXPECT_FALSE(window->IsSensitive("ok"));
  EXPECT_TRUE(window->SetSensitive("ok", true));
  int clicks = 0;
  ASSERT_TRUE(window->OnClicked("ok", [&] {
    ++clicks;
    window->EndModal(7);
  }));
  std::string shotOk;
  std::thread presser([&] {
    const std::string xid = WaitForWindow("Kinshield template");
    ASSERT_FALSE(xid.empty());
    s_dispatcher->RunAndWait([&] {
      const fs::path shot = ShotsFolder() / "template-window.png";
      shotOk = window->SaveScreenshot(shot) ? shot.string() : "";
    });
    // Tab from the entry to the button, then press it.
    EXPECT_EQ(std::system(("xdotool windowfocus --sync " + xid + " key Tab space").c_str()), 0);
  });
  const int answer = window->RunModal(-1);
  presser.join();
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(shotOk.empty());
  EXPECT_EQ(window->GetText("message"), L"Hello <b>ella</b>");  // shown as written
  EXPECT_EQ(window->GetText("name"), L"ella");
  EXPECT_FALSE(window->IsVisible());
}

}  // namespace
