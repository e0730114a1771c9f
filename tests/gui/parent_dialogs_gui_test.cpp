// The parent's dialogs and the progress window on a virtual display: keys
// typed into the windows as the parent would, the time extension sent to the
// stand-in web service and shown to the member as a desktop notification,
// the block dialog in both modes, and long work cancelled from its progress
// window.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "client/server/testing/server_test_support.h"
#include "client/settings/admin_authorization.h"
#include "client/settings/admin_check_requests.h"
#include "client/shell/admin_authorize_dlg.h"
#include "client/shell/auto_update_progress.h"
#include "client/shell/block_item_dlg.h"
#include "client/shell/dialog_template.h"
#include "client/shell/ksd/notices_windows.h"
#include "client/shell/ksd/toast_bridge_module.h"
#include "client/shell/program_picker.h"
#include "client/shell/progress_dialog.h"
#include "client/shell/progress_manager.h"
#include "client/shell/testing_dlg.h"
#include "client/shell/time_extend_dlg.h"
#include "client/shell/ui_request_manager.h"
#include "platform/resources/resource_module.h"
#include "platform/text/codec.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/gtk/builder_controls.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/message_box.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "tests/fakenotify/fake_notify_service.h"
#include "tests/gui/testing/gui_test_helpers.h"
#include "tests/gui/testing/toast_road.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/test_root.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gtk/gtk.h>

namespace {

namespace fs = std::filesystem;
using guitest::Output;
using guitest::WaitForWindow;
using guitest::ShotsFolder;
using client::shell::CBlockItemDlg;
using client::shell::CTimeExtendDlg;
using platform::ui::UiDispatcher;

UiDispatcher* g_dispatcher = nullptr;

// The display and the bundle for every test of the program.
class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(guitest::OpenTestDisplay()) << guitest::kNoDisplay;
    g_dispatcher = guitest::StartDispatcher();
    guitest::UseBundle(KS_RESOURCE_MODULES_DIR);
  }
  void TearDown() override {
    client::shell::SetDialogShownHook({});
    guitest::StopDispatcher(g_dispatcher);
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// Makes the X server carry out what the windows asked so far (a window
// destroyed is gone from the screen), so that the next search finds only
// windows shown after it. User-interface thread.
void SyncDisplay() { gdk_display_sync(gdk_display_get_default()); }

// The parent's wait for the next dialog: true once `count` exceeds `seen`;
// false when the test's dialog road ended first (`ended`), e.g. because a
// key went to another control than meant.
bool WaitForNextDialog(const std::atomic<int>& count, int seen, const std::atomic<bool>& ended) {
  while (count.load() <= seen) {
    if (ended.load()) return false;
    std::this_thread::yield();
  }
  return true;
}

void Shoot(const std::string& xid, const char* name) {
  const fs::path shot = ShotsFolder() / name;
  EXPECT_EQ(std::system(("import -window " + xid + " '" + shot.string() + "'").c_str()), 0);
  EXPECT_TRUE(fs::exists(shot)) << name;
}

// The same once the window has painted: a picture taken before its first
// paint is all black, and is taken again.
void ShootPainted(const std::string& xid, const char* name) {
  const fs::path shot = ShotsFolder() / name;
  const std::string take = "import -window " + xid + " '" + shot.string() + "'";
  const std::string black = "[ \"$(identify -format '%[max]' '" + shot.string() + "')\" = 0 ]";
  EXPECT_EQ(std::system(("timeout 60 sh -c \"until " + take + " && ! " + black + "; do sleep 0.1; done\"").c_str()), 0)
      << name << " stayed black";
}

// Types into the focused control of the window and presses Return.
void TypeAndReturn(const std::string& xid, const std::string& typed) {
  if (!typed.empty()) {
    EXPECT_EQ(std::system(("xdotool windowfocus --sync " + xid + " type --delay 20 '" + typed + "'").c_str()), 0);
  }
  EXPECT_EQ(std::system(("xdotool windowfocus --sync " + xid + " key Return").c_str()), 0);
}

// The window of a running dialog, known to the test through the shown hook
// (null once it is destroyed).
std::atomic<platform::ui::BuilderWindow*> g_shown{nullptr};

void ForgetShown(GtkWidget*, gpointer window) {
  auto* expected = static_cast<platform::ui::BuilderWindow*>(window);
  g_shown.compare_exchange_strong(expected, nullptr);
}

// From the shown hook (user-interface thread): `window` is the running one.
void KeepAsShown(platform::ui::BuilderWindow& window) {
  g_shown = &window;
  g_signal_connect(window.Object(client::shell::kDialogRoot), "destroy", G_CALLBACK(ForgetShown), &window);
}

void KeepShownWindow() {
  client::shell::SetDialogShownHook([](int, platform::ui::BuilderWindow& window) { KeepAsShown(window); });
}

// Clicks a button of the running dialog on the user-interface thread, as the
// parent's click would.
void ClickInShown(const char* id) {
  g_dispatcher->Post([id] {
    if (platform::ui::BuilderWindow* window = g_shown.load()) {
      if (GObject* button = window->Object(id)) g_signal_emit_by_name(button, "clicked");
    }
  });
}

// A parent thread that gives up (a failed assertion returns from it) cancels
// the running dialog on its way out, so that the test fails instead of
// waiting for a parent that is gone.
class CancelUnlessDone {
 public:
  CancelUnlessDone() = default;
  ~CancelUnlessDone() {
    if (!m_done) ClickInShown(client::shell::kIdCancel);
  }
  CancelUnlessDone(const CancelUnlessDone&) = delete;
  CancelUnlessDone& operator=(const CancelUnlessDone&) = delete;
  void Done() { m_done = true; }

 private:
  bool m_done = false;
};

class TimeExtendGuiTest : public client::server::testing::StandInFixture {};

// The parent's name is filled in from the last login's administrator (the
// installation names none); the parent types the password and picks 30
// minutes; the stand-in extends alice's bank by 1800 seconds, and alice is
// told her new time by a desktop notification.
TEST_F(TimeExtendGuiTest, TheExtensionReachesTheServiceAndTheMemberSeesTheNewTime) {
  testkit::FakeNotificationService notifications(KS_FAKE_NOTIFY_PROGRAM);
  ASSERT_TRUE(notifications.ready());
  guitest::ToastRoad toasts;
  ASSERT_TRUE(toasts.Start(KS_TOASTBRIDGE_LIBRARY, KS_TEST_PKI_DIR));

  const std::int64_t before = m_store.FindMember("alice")->secondsLeft;
  client::shell::TimeExtendHost host = client::shell::InstalledTimeExtendHost();
  std::wstring member = L"alice";
  std::uint32_t bank = 0;
  host.loggedInUser = [&] { return member; };
  client::server::testing::SetSetting(L"LastAdminUser", L"parent");
  host.accountTimeUsage = [] {};
  host.setTimeBank = [&](std::uint32_t seconds) { bank = seconds; };
  host.resetTimeWarnings = [] {};
  client::shell::SetDialogShownHook([](int number, platform::ui::BuilderWindow& window) {
    KeepAsShown(window);
    if (number == client::shell::kTemplateTimeExtend) platform::ui::SetComboIndex(window, "1079", 3);
  });
  std::thread parent([] {
    CancelUnlessDone cancel;
    const std::string xid = WaitForWindow("Brackwater Kinshield");
    ASSERT_FALSE(xid.empty());
    Shoot(xid, "time-extend.png");
    TypeAndReturn(xid, "parent-secret");
    cancel.Done();
  });
  CTimeExtendDlg dialog(host);
  EXPECT_EQ(dialog.DoModal(), platform::ui::IDOK);
  SyncDisplay();
  parent.join();
  client::shell::SetDialogShownHook({});

  EXPECT_EQ(m_store.FindMember("alice")->secondsLeft, before + 1800);
  EXPECT_EQ(bank, static_cast<std::uint32_t>(before + 1800));
  const auto note = notifications.Next();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->body, "You have 2 hours and 30 minutes of computer time left today.");
}

// A wrong password: the service refuses, the box says so, the dialog stays
// for another try, and the member's bank is untouched.
TEST_F(TimeExtendGuiTest, AWrongPasswordLeavesTheDialogOpenAndTheBankAsItWas) {
  const std::int64_t before = m_store.FindMember("alice")->secondsLeft;
  client::shell::TimeExtendHost host = client::shell::InstalledTimeExtendHost();
  std::atomic<int> boxes{0};
  std::wstring boxText;
  bool touched = false;
  host.loggedInUser = [] { return std::wstring(L"alice"); };
  host.adminUserSetting = [] { return std::wstring(L"parent"); };
  host.accountTimeUsage = [] {};
  host.setTimeBank = [&](std::uint32_t) { touched = true; };
  host.messageBox = [&](const std::wstring& text, unsigned) {
    boxText = text;
    ++boxes;
    // The dialog is still up after the refusal: the parent gives up.
    ClickInShown(client::shell::kIdCancel);
    return platform::ui::IDOK;
  };
  KeepShownWindow();
  std::thread parent([] {
    CancelUnlessDone cancel;
    const std::string xid = WaitForWindow("Brackwater Kinshield");
    ASSERT_FALSE(xid.empty());
    TypeAndReturn(xid, "guess");
    cancel.Done();
  });
  CTimeExtendDlg dialog(host);
  EXPECT_EQ(dialog.DoModal(), platform::ui::IDCANCEL);
  SyncDisplay();
  parent.join();
  client::shell::SetDialogShownHook({});
  g_shown = nullptr;
  EXPECT_EQ(boxes.load(), 1);
  // Either may be wrong, and the box does not say which.
  EXPECT_NE(boxText.find(L"could not be added"), std::wstring::npos);
  EXPECT_NE(boxText.find(L"user name and password"), std::wstring::npos) << platform::text::WideToUtf8(boxText);
  EXPECT_FALSE(touched);
  EXPECT_EQ(m_store.FindMember("alice")->secondsLeft, before);
}

class ParentDialogsGuiTest : public ::testing::Test {
 protected:
  void TearDown() override {
    client::shell::SetDialogShownHook({});
    g_shown = nullptr;
    SyncDisplay();
  }
};

// The site dialog: the parent types the address, picks every member and
// presses Return; the keyword dialog hides the scope and, with the switch
// off, blocks for this member only.
TEST_F(ParentDialogsGuiTest, TheBlockDialogBlocksWhatThePromptAsksForInTheScopeChosen) {
  std::vector<std::wstring> blocks;
  client::shell::BlockItemHost host;
  host.userName = [] { return std::wstring(L"a-member-with-a-very-long-name-indeed"); };
  host.addBlockSite = [&](const std::wstring& site, bool global) {
    blocks.push_back(L"site " + site + (global ? L" all" : L" one"));
    return true;
  };
  host.addBlockWord = [&](const std::wstring& word, bool global) {
    blocks.push_back(L"word " + word + (global ? L" all" : L" one"));
    return true;
  };
  std::vector<std::wstring> boxes;
  host.messageBox = [&](const std::wstring& text, unsigned) {
    boxes.push_back(text);
    return platform::ui::IDOK;
  };
  std::wstring thisUserLabel;
  bool radiosShown = true;
  client::shell::SetDialogShownHook([&](int, platform::ui::BuilderWindow& window) {
    KeepAsShown(window);
    radiosShown = platform::ui::IsShown(window, "1083");
    if (radiosShown) {
      thisUserLabel = window.GetText("1083");
      window.SetChecked("1084", true);
    }
  });

  std::thread parent([] {
    CancelUnlessDone cancel;
    const std::string xid = WaitForWindow("Brackwater Kinshield");
    ASSERT_FALSE(xid.empty());
    Shoot(xid, "block-site.png");
    TypeAndReturn(xid, "games.example");
    cancel.Done();
  });
  EXPECT_EQ(CBlockItemDlg(host).BlockSite(true), platform::ui::IDOK);
  SyncDisplay();
  parent.join();
  EXPECT_TRUE(radiosShown);
  EXPECT_EQ(thisUserLabel, L"Block it for a-member-with-a-very-long-n... only");

  std::thread parent2([] {
    CancelUnlessDone cancel;
    const std::string xid = WaitForWindow("Brackwater Kinshield");
    ASSERT_FALSE(xid.empty());
    Shoot(xid, "block-keyword.png");
    TypeAndReturn(xid, "poker");
    cancel.Done();
  });
  EXPECT_EQ(CBlockItemDlg(host).BlockKeyword(false), platform::ui::IDOK);
  SyncDisplay();
  parent2.join();
  EXPECT_FALSE(radiosShown);
  EXPECT_EQ(blocks, (std::vector<std::wstring>{L"site games.example all", L"word poker one"}));
  ASSERT_EQ(boxes.size(), 1u);  // only the keyword block says it is done
  EXPECT_EQ(boxes[0], L"The word has been blocked.");
}

// Work of a hundred steps on the user-interface thread, its progress window
// cancelled by the reader's key when the work reaches 40: the work sees the
// cancel at once and stops there, and the window shows the cancel text.
TEST_F(ParentDialogsGuiTest, ProgressCancelledAtFortyStopsTheWorkThere) {
  client::shell::CProgressManager progress;
  progress.Initialize(nullptr);
  progress.Start();
  progress.SetVisible(true);
  progress.ShowProgressBar(true);
  progress.ShowCancelButton(true);
  progress.SetSubText(L"Counting to a hundred");
  std::atomic<bool> atForty{false};
  std::thread reader([&] {
    while (!atForty.load()) std::this_thread::yield();
    const std::string xid = WaitForWindow("Please wait");
    ASSERT_FALSE(xid.empty());
    Shoot(xid, "progress-40.png");
    // Escape is the cancel button's key.
    EXPECT_EQ(std::system(("xdotool windowfocus --sync " + xid + " key Escape").c_str()), 0);
  });
  int stoppedAt = -1;
  for (int step = 0; step <= 100; ++step) {
    progress.SetPosition(step);
    if (progress.IsCancelled()) {
      stoppedAt = step;
      break;
    }
    if (step == 40) {
      atForty = true;
      // The work holds here (as long reading would) until the reader acts;
      // the window answers meanwhile because the manager lets the loop turn.
      g_dispatcher->PumpUntil([&] { return progress.IsCancelled(); });
      stoppedAt = step;
      break;
    }
  }
  reader.join();
  EXPECT_EQ(stoppedAt, 40);
  SyncDisplay();
  EXPECT_TRUE(progress.IsCancelled());
  EXPECT_EQ(progress.GetPosition(), 40);
  progress.Stop();
  progress.Start();
  EXPECT_FALSE(progress.IsCancelled());
  progress.Stop();
}

// Three wrong passwords: each goes to the check (the core's, here a double
// that refuses), and each retry shows the same line whatever was wrong; the
// parent then gives up.
TEST_F(ParentDialogsGuiTest, WrongPasswordsAreCheckedAndAnsweredAlikeUntilTheParentGivesUp) {
  std::vector<std::wstring> checked;
  client::settings::SetAdminRequestSender([&](std::wstring_view request) -> std::optional<std::wstring> {
    checked.emplace_back(request);
    return L"FAIL";
  });
  struct Round {
    bool retryShown = false;
    std::wstring retryText;
  };
  std::vector<Round> rounds;
  std::atomic<int> prompts{0};
  std::atomic<bool> ended{false};
  client::shell::SetDialogShownHook([&](int number, platform::ui::BuilderWindow& window) {
    if (number != client::shell::kTemplateAdminAuthorize) return;
    SyncDisplay();  // the last round's window is gone from the screen
    KeepAsShown(window);
    rounds.push_back({platform::ui::IsShown(window, "1112"), window.GetText("1112")});
    ++prompts;
  });
  std::thread parent([&] {
    CancelUnlessDone cancel;
    const char* guesses[] = {"secret", "Secret1", "parent-secret "};
    for (int round = 0; round < 4; ++round) {
      ASSERT_TRUE(WaitForNextDialog(prompts, round, ended)) << "the dialog road ended before round " << round;
      const std::string xid = WaitForWindow("Brackwater Kinshield");
      ASSERT_FALSE(xid.empty());
      if (round == 1) Shoot(xid, "admin-password-retry.png");
      if (round == 3) {
        ClickInShown(client::shell::kIdCancel);
        cancel.Done();
        break;
      }
      EXPECT_EQ(std::system(("xdotool windowfocus --sync " + xid + " type --delay 20 parent").c_str()), 0);
      EXPECT_EQ(std::system(("xdotool windowfocus --sync " + xid + " key Tab").c_str()), 0);
      TypeAndReturn(xid, guesses[round]);
    }
  });
  client::settings::AdminAuthorization check(&client::shell::AskAdminCredentials);
  EXPECT_FALSE(check.Authorize());
  ended = true;
  parent.join();
  client::settings::SetAdminRequestSender({});
  ASSERT_EQ(rounds.size(), 4u);
  EXPECT_FALSE(rounds[0].retryShown);
  for (int round = 1; round < 4; ++round) {
    EXPECT_TRUE(rounds[round].retryShown) << round;
    EXPECT_EQ(rounds[round].retryText, rounds[1].retryText) << round;
  }
  ASSERT_EQ(checked.size(), 3u);
  EXPECT_NE(checked[0].find(L"secret=\"secret\""), std::wstring::npos) << checked[0];
  EXPECT_NE(checked[2].find(L"secret=\"parent-secret \""), std::wstring::npos) << checked[2];
  EXPECT_NE(checked[2].find(L"user=\"parent\""), std::wstring::npos) << checked[2];
}

// The automatic-update notice turns the tray menu off while it is shown,
// is shown once however often it is asked for, and goes by itself at its
// time, giving the tray menu back.
TEST_F(ParentDialogsGuiTest, TheUpdateNoticeHoldsTheTrayMenuUntilItGoes) {
  std::vector<bool> tray;
  client::shell::AutoUpdateNoticeHost host;
  host.setTrayMenuEnabled = [&](bool enabled) { tray.push_back(enabled); };
  host.lifetimeMs = 300;
  client::shell::ShowAutoUpdateProgress(host);
  ASSERT_TRUE(client::shell::IsAutoUpdateProgressOpen());
  client::shell::ShowAutoUpdateProgress(host);
  EXPECT_EQ(tray, (std::vector<bool>{false}));
  g_dispatcher->PumpUntil([] { return !client::shell::IsAutoUpdateProgressOpen(); });
  EXPECT_EQ(tray, (std::vector<bool>{false, true}));
}

// The picker lists the fixture history by day, later titles first within a
// day (picture); the parent picks a row, confirms, and the block goes out
// with the row's file name and title.
TEST_F(ParentDialogsGuiTest, ThePickerListsTheHistoryInOrderAndBlocksTheChosenProgram) {
  const auto line = [](const std::wstring& title, const std::wstring& path, std::int64_t time) {
    return title + L'\u00FF' + path + L'\u00FF' + std::to_wstring(time);
  };
  const std::int64_t day = 86400;
  const std::int64_t monday = 1772452800;  // 2 March 2026, noon UTC
  client::shell::ProgramPickerHost host;
  host.isLoggedIn = [] { return true; };
  host.historyLines = [&] {
    return std::vector<std::wstring>{
        line(L"Zebra Game", L"/usr/games/zebra", monday + day),
        line(L"Alpha Chat", L"/usr/bin/alpha-chat", monday),
        line(L"Beta Browser", L"/usr/bin/beta", monday + 600),
        line(L"Nowhere", L"", monday),
    };
  };
  std::vector<std::wstring> sent;
  host.addBlockedProgram = [&](const std::wstring& name, const std::wstring& title, std::wstring&) {
    sent.push_back(name + L"|" + title);
    return 0;
  };
  host.autoLogin = [&] { sent.push_back(L"login"); };
  host.messageBox = [](const std::wstring&, unsigned) { return platform::ui::IDOK; };
  std::vector<std::wstring> listed;
  std::atomic<int> confirmShown{0};
  std::atomic<bool> ended{false};
  client::shell::SetDialogShownHook([&](int number, platform::ui::BuilderWindow& window) {
    KeepAsShown(window);
    if (number == client::shell::kTemplateProgramHistory) {
      for (int row = 0; row < platform::ui::ListRowCount(window, "1069"); ++row) {
        listed.push_back(platform::ui::ListRowTexts(window, "1069", row)[1]);
      }
      EXPECT_FALSE(window.IsSensitive(client::shell::kIdOk));  // nothing chosen yet
      platform::ui::SelectListRow(window, "1069", 1);
      EXPECT_TRUE(window.IsSensitive(client::shell::kIdOk));
    } else if (number == client::shell::kTemplateProgramConfirm) {
      SyncDisplay();  // the history window is gone from the screen
      ++confirmShown;
    }
  });
  std::thread parent([&] {
    CancelUnlessDone cancel;
    const std::string xid = WaitForWindow("Brackwater Kinshield");
    ASSERT_FALSE(xid.empty());
    Shoot(xid, "program-picker.png");
    ClickInShown(client::shell::kIdOk);
    ASSERT_TRUE(WaitForNextDialog(confirmShown, 0, ended)) << "the picker ended before its confirmation";
    const std::string confirm = WaitForWindow("Brackwater Kinshield");
    ASSERT_FALSE(confirm.empty());
    Shoot(confirm, "program-confirm.png");
    ClickInShown(client::shell::kIdOk);
    cancel.Done();
  });
  client::shell::CProgramPicker(host).Run();
  ended = true;
  SyncDisplay();
  parent.join();
  EXPECT_EQ(listed, (std::vector<std::wstring>{L"Beta Browser", L"Alpha Chat", L"Zebra Game"}));
  EXPECT_EQ(sent, (std::vector<std::wstring>{L"alpha-chat|Alpha Chat", L"login"}));
}

// Escape is Cancel in every dialog with a Cancel button, and in the report
// testing dialog (whose one button closes it): the parent presses it with
// the dialog up, the dialog ends as its Cancel ends it, nothing it would
// have done on OK is done, and the screen is clear of it afterwards.
TEST_F(ParentDialogsGuiTest, EscapeIsCancelInEveryDialog) {
  std::vector<std::wstring> done;
  client::shell::TimeExtendHost extendHost;
  extendHost.loggedInUser = [] { return std::wstring(L"alice"); };
  extendHost.adminUserSetting = [] { return std::wstring(L"parent"); };
  extendHost.extend = [&](const std::wstring&, const std::wstring&, const std::wstring&, std::int32_t,
                          std::int32_t&) {
    done.push_back(L"extended");
    return 0;
  };
  client::shell::BlockItemHost blockHost;
  blockHost.userName = [] { return std::wstring(L"alice"); };
  blockHost.addBlockSite = [&](const std::wstring&, bool) {
    done.push_back(L"site blocked");
    return true;
  };
  blockHost.addBlockWord = [&](const std::wstring&, bool) {
    done.push_back(L"word blocked");
    return true;
  };
  blockHost.messageBox = [](const std::wstring&, unsigned) { return platform::ui::IDOK; };
  client::shell::TestingHost testingHost;
  testingHost.running = [] { return true; };
  testingHost.frequency = [] { return 1; };
  testingHost.clientClock = [] { return 1773396000u; };
  testingHost.setNextReportTime = [&](std::int64_t) { done.push_back(L"next time set"); };
  client::shell::ProgramPickerHost pickerHost;
  pickerHost.historyLines = [] { return std::vector<std::wstring>{}; };
  client::shell::NoticesHost noticesHost;
  noticesHost.productName = [] { return std::wstring(L"Brackwater Kinshield"); };
  noticesHost.repairSocketFilter = [&] { done.push_back(L"repaired"); };

  const struct {
    const char* what;
    std::function<int()> run;
    int cancelled;
  } dialogs[] = {
      {"admin-password", [] {
         std::wstring user, password;
         return client::shell::AdminUserAuthorizeDlg().Prompt(user, password, true);
       }, platform::ui::IDCANCEL},
      {"time-extension", [&] { return CTimeExtendDlg(extendHost).DoModal(); }, platform::ui::IDCANCEL},
      {"block-site", [&] { return CBlockItemDlg(blockHost).BlockSite(true); }, platform::ui::IDCANCEL},
      {"block-keyword", [&] { return CBlockItemDlg(blockHost).BlockKeyword(false); }, platform::ui::IDCANCEL},
      {"report-testing", [&] { return client::shell::CTestingDlg(testingHost).DoModal(); }, platform::ui::IDCANCEL},
      {"program-history", [&] {
         std::wstring name, title;
         return client::shell::CProgramPicker(pickerHost).ChooseFromHistory(name, title);
       }, 0},
      {"program-confirm", [&] {
         return client::shell::CProgramPicker(pickerHost).Confirm(L"game.exe", L"Game") ? 1 : 0;
       }, 0},
      {"broken-socket-filter", [&] {
         client::shell::RunBrokenSocketFilterNotice(noticesHost);
         return 0;
       }, 0},
  };
  for (const auto& dialog : dialogs) {
    SCOPED_TRACE(dialog.what);
    std::thread parent([name = std::string(dialog.what)] {
      // A dialog that is not found, or still up a minute after the key,
      // is closed as the desktop closes it, so that the test goes on.
      const auto closeAll = [] {
        g_dispatcher->Post([] {
          GList* windows = gtk_window_list_toplevels();
          for (GList* w = windows; w != nullptr; w = w->next) {
            if (gtk_widget_get_visible(GTK_WIDGET(w->data))) gtk_window_close(GTK_WINDOW(w->data));
          }
          g_list_free(windows);
        });
      };
      const std::string xid = WaitForWindow("Brackwater Kinshield");
      if (xid.empty()) {
        ADD_FAILURE() << name << ": the dialog never showed";
        closeAll();
        return;
      }
      ShootPainted(xid, ("escape-" + name + ".png").c_str());
      EXPECT_EQ(std::system(("xdotool windowfocus --sync " + xid + " key Escape").c_str()), 0);
      const std::string stillUp = "xdotool search --onlyvisible --name '^Brackwater Kinshield$' >/dev/null";
      if (std::system(("timeout 60 sh -c \"while " + stillUp + "; do sleep 0.1; done\"").c_str()) != 0) {
        ADD_FAILURE() << name << ": Escape left the dialog open";
        closeAll();
      }
    });
    EXPECT_EQ(dialog.run(), dialog.cancelled);
    SyncDisplay();
    parent.join();
  }
  EXPECT_TRUE(done.empty()) << platform::text::WideToUtf8(done.front());
  const fs::path after = ShotsFolder() / "escape-all-closed.png";
  EXPECT_EQ(std::system(("import -window root '" + after.string() + "'").c_str()), 0);
}

}  // namespace
