// The usage-log viewer on a virtual display: a day's log with a hostile
// address in it shown as text, the printed report saved as a PDF whose
// first page is checked as text and as a picture, and a log of 100,000 lines
// read with the progress window up while the user-interface loop keeps
// turning.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "client/shell/dialog_template.h"
#include "client/shell/page_view.h"
#include "client/shell/log_viewer_window.h"
#include "client/shell/tip_of_the_day.h"
#include "client/usagelog/usage_log_files.h"
#include "client/usagelog/usage_log_line.h"
#include "common/fieldtext/scrambled_file.h"
#include "platform/resources/resource_module.h"
#include "platform/text/codec.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "tests/gui/testing/gui_test_helpers.h"
#include "tests/testkit/test_root.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <glib.h>
#include <gtk/gtkx.h>

namespace {

// Starts the view program as the client does when it holds no group of the
// suite's.
bool StartView(const platform::ui::ViewStartRequest& request) {
  return client::shell::StartOwnViewProcess(KS_VIEW_PROGRAM, request);
}

namespace fs = std::filesystem;
using guitest::Output;
using guitest::ShotsFolder;
using client::shell::CNewLogViewerDlg;
using client::usagelog::CUsageLogRequestURL;
using platform::ui::UiDispatcher;

// Lets the view paint what it loaded before a picture is taken (the
// picture only; nothing is asserted on the time).
void PumpForPicture(UiDispatcher* dispatcher) {
  bool done = false;
  g_timeout_add(
      800,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &done);
  dispatcher->PumpUntil([&] { return done; });
}

constexpr const char* kHostileUrl = "http://evil.example/<script>document.title='pwned'</script>";

class LogViewerGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(guitest::OpenTestDisplay()) << guitest::kNoDisplay;
    s_dispatcher = guitest::StartDispatcher();
    guitest::UseBundle(KS_RESOURCE_MODULES_DIR);
    client::shell::SetPageViewStarter({StartView, KS_VIEW_PROGRAM});
  }
  static void TearDownTestSuite() {
    client::shell::CloseLogViewer();
    guitest::StopDispatcher(s_dispatcher);
  }
  void SetUp() override { m_folder = testkit::MakeTempDir("logviewer"); }
  void TearDown() override { client::shell::CloseLogViewer(); }

  fs::path TodaysFile() const {
    return client::usagelog::LogFilePath(m_folder, client::usagelog::LocalDateOf(std::time(nullptr)));
  }
  // One visit of `user` to `url` a moment ago, as the logging thread writes it.
  void Visit(const std::wstring& user, const std::string& url, bool blocked) {
    client::usagelog::ScopedRecordStamp stamp(user, std::time(nullptr) - 60);
    const std::wstring line =
        CUsageLogRequestURL(client::usagelog::CUrlRecord(platform::text::Utf8ToWide(url)), blocked, std::uint64_t{2})
            .FormatLine();
    ASSERT_EQ(client::usagelog::AppendLineToFile(TodaysFile(), line), client::usagelog::AppendResult::kWritten);
  }
  client::shell::LogViewerHost Host() const {
    client::shell::LogViewerHost host = client::shell::InstalledLogViewerHost();
    host.purgeOldLogs = [] {};
    host.listLogFiles = [folder = m_folder] { return client::usagelog::ListLogFiles(folder, true); };
    host.locale = [] { return std::wstring(L"en-US"); };
    host.affiliateId = [] { return std::wstring(L"0"); };
    host.saveWindowRect = [](const std::wstring&) {};
    return host;
  }
  static CNewLogViewerDlg* OpenFor(const std::wstring& user, bool allUsers, client::shell::LogViewerHost host) {
    client::shell::ShowLogViewer(user, allUsers, std::move(host));
    CNewLogViewerDlg* viewer = client::shell::CurrentLogViewer();
    if (viewer != nullptr) s_dispatcher->PumpUntil([viewer] { return viewer->PageLoaded(); });
    return viewer;
  }

  static UiDispatcher* s_dispatcher;
  fs::path m_folder;
};
UiDispatcher* LogViewerGuiTest::s_dispatcher = nullptr;

TEST_F(LogViewerGuiTest, AHostileAddressIsShownAsTextAndPrintedAsText) {
  Visit(L"anna", "http://news.example/", false);
  Visit(L"anna", kHostileUrl, true);
  Visit(L"bob", "http://bob.example/", false);
  CNewLogViewerDlg* viewer = OpenFor(L"anna", false, Host());
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->Records().Records().size(), 2u);  // only anna's
  const std::string& page = viewer->Page();
  EXPECT_NE(page.find("Activity report of"), std::string::npos);
  EXPECT_NE(page.find("evil.example/&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("bob.example"), std::string::npos);
  EXPECT_GT(viewer->View().ViewProcessId(), 0) << "shown, and printed, by a view process";

  PumpForPicture(s_dispatcher);
  const fs::path shot = ShotsFolder() / "log-viewer.png";
  EXPECT_TRUE(viewer->Window().SaveScreenshot(shot));
  EXPECT_TRUE(fs::exists(shot));

  const fs::path pdf = testkit::TestRoot() / "report.pdf";
  std::optional<bool> written;
  viewer->PrintToPdf(pdf, [&](bool ok) { written = ok; });
  s_dispatcher->PumpUntil([&] { return written.has_value(); });
  ASSERT_TRUE(written.value_or(false));
  ASSERT_TRUE(fs::exists(pdf));
  const std::string text = Output("pdftotext -f 1 -l 1 -layout '" + pdf.string() + "' -");
  EXPECT_NE(text.find("Activity report of anna"), std::string::npos) << text;
  EXPECT_NE(text.find("evil.example/<script>"), std::string::npos) << text;
  const fs::path png = ShotsFolder() / "log-viewer-pdf-page1";
  EXPECT_EQ(std::system(("pdftoppm -png -r 60 -f 1 -l 1 -singlefile '" + pdf.string() + "' '" + png.string() + "'")
                            .c_str()),
            0);
  EXPECT_TRUE(fs::exists(png.string() + ".png"));
  // The screen page is back after printing.
  s_dispatcher->PumpUntil([viewer] { return viewer->PageLoaded(); });
  EXPECT_EQ(viewer->Page(), page);

  // Saved by the view process too: the page as shown, or a clear no.
  struct SaveCase {
    fs::path file;
    bool written;
  };
  for (const SaveCase& c : {SaveCase{testkit::TestRoot() / "report.html", true},
                            SaveCase{testkit::TestRoot() / "no-such-folder" / "report.html", false}}) {
    SCOPED_TRACE(c.file.string());
    std::optional<bool> saved;
    viewer->SaveTo(c.file, [&](bool ok) { saved = ok; });
    s_dispatcher->PumpUntil([&] { return saved.has_value(); });
    EXPECT_EQ(*saved, c.written);
    EXPECT_EQ(fs::exists(c.file), c.written);
  }
  std::ifstream saved(testkit::TestRoot() / "report.html", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), page);
}

// The print button: the printed form goes to the desktop's print dialog,
// which the view process shows (not the client); once it is answered (here
// cancelled) the screen form is back.
TEST_F(LogViewerGuiTest, ThePrintDialogIsTheViewsAndTheScreenFormComesBack) {
  Visit(L"anna", "http://news.example/", false);
  CNewLogViewerDlg* viewer = OpenFor(L"anna", false, Host());
  ASSERT_NE(viewer, nullptr);
  const std::string screen = viewer->Page();
  viewer->Print();
  EXPECT_NE(viewer->Page(), screen) << "the printed form is shown to be printed";
  std::string dialog;
  guitest::WhileLooping([&] {
    dialog = guitest::WaitForWindow("Print");
  });
  ASSERT_FALSE(dialog.empty()) << "no print dialog";
  std::string owner;
  guitest::WhileLooping([&] { owner = guitest::Output("xdotool getwindowpid " + dialog); });
  EXPECT_EQ(owner, std::to_string(viewer->View().ViewProcessId()));
  guitest::WhileLooping([&] {
    guitest::Output("import -window " + dialog + " " + (ShotsFolder() / "log-viewer-print-dialog.png").string());
  });
  guitest::TypeInto(std::stoul(dialog), "key Escape");
  EXPECT_TRUE(guitest::PumpFor([&] { return viewer->PageLoaded() && viewer->Page() == screen; }));
}

// A view that could not be started shows why in the viewer, and a print to
// PDF answers at once that nothing was written.
TEST_F(LogViewerGuiTest, AViewThatCannotStartSaysSoAndAPrintFailsAtOnce) {
  Visit(L"anna", "http://news.example/", false);
  client::shell::SetPageViewStarter(
      {[](const platform::ui::ViewStartRequest&) { return false; }, KS_VIEW_PROGRAM});
  client::shell::ShowLogViewer(L"anna", false, Host());
  client::shell::SetPageViewStarter({StartView, KS_VIEW_PROGRAM});
  CNewLogViewerDlg* viewer = client::shell::CurrentLogViewer();
  ASSERT_NE(viewer, nullptr);
  EXPECT_TRUE(viewer->View().ShowsFailure());
  EXPECT_EQ(viewer->Records().Records().size(), 1u) << "the logs are read all the same";
  const fs::path pdf = testkit::TestRoot() / "never.pdf";
  std::optional<bool> written;
  viewer->PrintToPdf(pdf, [&](bool ok) { written = ok; });
  EXPECT_EQ(written, std::optional<bool>(false));
  EXPECT_FALSE(fs::exists(pdf));
  PumpForPicture(s_dispatcher);
  EXPECT_TRUE(viewer->Window().SaveScreenshot(ShotsFolder() / "log-viewer-view-refused.png"));
}

TEST_F(LogViewerGuiTest, TheParentSeesEveryMemberAndTheMemberOnlyThemselves) {
  Visit(L"anna", "http://news.example/", false);
  Visit(L"bob", "http://bob.example/", false);
  Visit(L"*", "http://everyone.example/", false);
  CNewLogViewerDlg* viewer = OpenFor(L"parent", true, Host());
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(platform::ui::ListRowCount(viewer->Window(), "1095"), 2);
  EXPECT_EQ(platform::ui::ListRowTexts(viewer->Window(), "1095", 1), (std::vector<std::wstring>{L"bob"}));
  // A second opening only brings the viewer forward.
  client::shell::ShowLogViewer(L"anna", false, Host());
  EXPECT_EQ(client::shell::CurrentLogViewer(), viewer);
  // Choosing bob builds bob's report from the records in memory.
  platform::ui::SelectListRow(viewer->Window(), "1095", 1);
  s_dispatcher->PumpUntil([viewer] { return viewer->PageLoaded(); });
  EXPECT_NE(viewer->Page().find("bob.example"), std::string::npos);
  EXPECT_EQ(viewer->Page().find("news.example"), std::string::npos);
}

// 100,000 lines: the progress window is up while they are read, and the
// loop keeps turning (a timer of the loop fires meanwhile).
TEST_F(LogViewerGuiTest, AHugeLogIsReadWithTheProgressWindowUpAndTheLoopLive) {
  {
    std::ofstream out(TodaysFile(), std::ios::binary | std::ios::app);
    client::usagelog::ScopedRecordStamp stamp(L"anna", std::time(nullptr) - 60);
    for (int i = 0; i < 100000; ++i) {
      // A busy member's day: the same few thousand addresses again and again.
      const std::wstring url =
          L"http://site" + std::to_wstring(i % 500) + L".example/page" + std::to_wstring(i % 2000 / 500);
      common::fieldtext::WriteScrambledLine(
          out, CUsageLogRequestURL(client::usagelog::CUrlRecord(url), i % 7 == 0, std::uint64_t{2}).FormatLine());
    }
  }
  struct Watch {
    int ticks = 0;
    int ticksWithProgressShown = 0;
  } watch;
  const guint timer = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        ++w->ticks;
        if (CNewLogViewerDlg* viewer = client::shell::CurrentLogViewer();
            viewer != nullptr && viewer->IsBusy() && viewer->Progress().State().visible) {
          ++w->ticksWithProgressShown;
        }
        return G_SOURCE_CONTINUE;
      },
      &watch);
  CNewLogViewerDlg* viewer = OpenFor(L"anna", false, Host());
  g_source_remove(timer);
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->Records().Records().size(), 100000u);
  EXPECT_GT(watch.ticksWithProgressShown, 0);
  EXPECT_NE(viewer->Page().find("site499.example"), std::string::npos);
  EXPECT_FALSE(viewer->Progress().State().visible);  // hidden again when done
}

// The keyboard focus of a window: the widget that has it, or null.
GtkWidget* FocusOf(platform::ui::BuilderWindow& window) {
  GObject* root = window.Object(client::shell::kDialogRoot);
  return root != nullptr ? gtk_window_get_focus(GTK_WINDOW(root)) : nullptr;
}

// The tip window shows the page of the stored index (5 is skipped), stores
// the next index, and Escape closes it as its Cancel does, whether its page
// or its own box has the focus; once its box is ticked and it is closed no
// tip comes again.
TEST_F(LogViewerGuiTest, TheTipOfTheDayGoesRoundAndStopsWhenAsked) {
  std::map<std::wstring, unsigned> values = {{L"TipEnabled", 1}, {L"TipIndex", 5}};
  client::shell::TipHost host;
  host.readDword = [&](const wchar_t* name, unsigned defaultValue) {
    auto it = values.find(name);
    return it != values.end() ? it->second : defaultValue;
  };
  host.writeDword = [&](const wchar_t* name, unsigned value) { values[name] = value; };
  client::shell::ShowTipOfTheDay(host);
  ASSERT_TRUE(client::shell::IsTipOfTheDayOpen());
  EXPECT_EQ(client::shell::TipOfTheDayAddress(), "res://ksdloc_en-US/html/206");
  EXPECT_EQ(values[L"TipIndex"], 7u);
  s_dispatcher->PumpUntil([] { return client::shell::TipOfTheDayLoaded(); });
  client::shell::ShowTipOfTheDay(host);  // one tip window at a time
  EXPECT_EQ(values[L"TipIndex"], 7u);
  PumpForPicture(s_dispatcher);
  const fs::path shot = ShotsFolder() / "tip-of-the-day.png";
  EXPECT_TRUE(client::shell::TipOfTheDayWindow()->SaveScreenshot(shot));

  // The member clicks into the tip's page, whose view then has the keys,
  // and presses Escape.
  platform::ui::BuilderWindow* tip = client::shell::TipOfTheDayWindow();
  int x = 0, y = 0, width = 0, height = 0;
  ASSERT_TRUE(tip->Geometry(x, y, width, height));
  guitest::TypeInto(tip->Xid(), "mousemove --sync " + std::to_string(x + width / 2) + " " +
                                    std::to_string(y + height / 3) + " click 1");
  ASSERT_TRUE(guitest::PumpFor([&] { return GTK_IS_SOCKET(FocusOf(*tip)); }));
  guitest::TypeInto(tip->Xid(), "key Escape");
  EXPECT_TRUE(guitest::PumpFor([] { return !client::shell::IsTipOfTheDayOpen(); }));
  EXPECT_EQ(values[L"TipEnabled"], 1u);

  // The next tip; its box ticked and focused, Escape closes it and stops
  // the tips (wherever the pointer is: over the page the view has the key
  // and tells the window).
  client::shell::ShowTipOfTheDay(host);
  ASSERT_TRUE(client::shell::IsTipOfTheDayOpen());
  EXPECT_EQ(client::shell::TipOfTheDayAddress(), "res://ksdloc_en-US/html/207");
  EXPECT_EQ(values[L"TipIndex"], 1u);
  s_dispatcher->PumpUntil([] { return client::shell::TipOfTheDayLoaded(); });
  tip = client::shell::TipOfTheDayWindow();
  EXPECT_TRUE(client::shell::SetTipsOffChecked(true));
  ASSERT_TRUE(tip->Focus("1056"));
  PumpForPicture(s_dispatcher);
  EXPECT_TRUE(tip->SaveScreenshot(ShotsFolder() / "tip-of-the-day-box-ticked.png"));
  // The pointer away from the page, so that the key goes to the window.
  guitest::TypeInto(tip->Xid(), "mousemove --sync 0 0 key Escape");
  EXPECT_TRUE(guitest::PumpFor([] { return !client::shell::IsTipOfTheDayOpen(); }));
  guitest::LetPaint(300);
  const fs::path gone = ShotsFolder() / "tip-of-the-day-escaped.png";
  guitest::WhileLooping([&] { EXPECT_EQ(std::system(("import -window root '" + gone.string() + "'").c_str()), 0); });
  EXPECT_EQ(values[L"TipEnabled"], 0u);
  client::shell::ShowTipOfTheDay(host);
  EXPECT_FALSE(client::shell::IsTipOfTheDayOpen());
}

}  // namespace
