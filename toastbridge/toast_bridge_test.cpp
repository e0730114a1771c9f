// The toast bridge against the tests' fake notification service on a
// session bus of the test's own (a GUI test: tests/gui/run_gui_test.sh).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fakenotify/fake_notify_service.h"
#include "tests/testkit/test_root.h"
#include "toastbridge/nrv_toast.h"

extern "C" INRVToast* CreateNRVToast();

namespace {

namespace fs = std::filesystem;

struct ToastDeleter {
  void operator()(INRVToast* toast) const { toast->Release(); }
};
using Toast = std::unique_ptr<INRVToast, ToastDeleter>;

TEST(ToastBridgeTest, NotificationsCarryTheIdentityAndTheirTextEscaped) {
  testkit::FakeNotificationService service(KS_FAKE_NOTIFY_PROGRAM);
  ASSERT_TRUE(service.ready());
  Toast toast(CreateNRVToast());
  ASSERT_NE(toast, nullptr);
  const struct {
    const wchar_t* title;
    const wchar_t* text;
    const char* body;  // as the service receives it (markup)
  } cases[] = {
      {L"Kinshield", L"Site blocked: <b>Cheap</b> & \"fun\"", "Site blocked: &lt;b&gt;Cheap&lt;/b&gt; &amp; &quot;fun&quot;"},
      {L"Zeit \u00fcbrig", L"Noch 5 Minuten \u2013 heute", "Noch 5 Minuten \u2013 heute"},
      {L"", L"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toast->DisplayToast(c.title, c.text), 0);
    const auto got = service.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body, c.body);
    // One title: the application name is the title line.
    EXPECT_EQ(got->app, got->summary);
    EXPECT_EQ(got->desktopEntry, kToastAppId);
    // The suite's picture, beside the library.
    EXPECT_EQ(fs::path(got->icon).filename(), "NvToast.png") << got->icon;
    EXPECT_TRUE(fs::path(got->icon).is_absolute() && fs::exists(got->icon)) << got->icon;
  }
  // The summary is plain text for the service: it goes as written.
  EXPECT_EQ(toast->DisplayToast(L"<i>Title</i>", L"x"), 0);
  EXPECT_EQ(service.Next()->summary, "<i>Title</i>");
}

TEST(ToastBridgeTest, WithoutAServiceTheCallFailsAndNothingHangs) {
  // No fake service owns the name on this bus now: the bus answers at once.
  Toast toast(CreateNRVToast());
  EXPECT_LT(toast->DisplayToast(L"a", L"b"), 0);
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ToastBridgeTest, TheLinkIsWrittenOnceAsADesktopEntryNamedByTheIdentity) {
  const fs::path data = testkit::TestRoot() / "xdg-data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  Toast toast(CreateNRVToast());
  const fs::path link = data / "applications" / (std::string(kToastAppId) + ".desktop");
  EXPECT_EQ(toast->CreateShortcut(L"Kinshield.lnk"), 0);
  const std::string entry = ReadAll(link);
  EXPECT_NE(entry.find("Name=Kinshield\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\"\n"), std::string::npos) << entry;
  // The desktop shows the suite's picture beside its name.
  EXPECT_NE(entry.find("/NvToast.png\n"), std::string::npos) << entry;
  // A link that exists is left as it is, whatever it holds.
  std::ofstream(link) << "[Desktop Entry]\nName=Other\n";
  EXPECT_EQ(toast->CreateShortcut(L"Kinshield.lnk"), 1);
  EXPECT_EQ(ReadAll(link), "[Desktop Entry]\nName=Other\n");
  // A name with a line end cannot add keys to the entry.
  fs::remove(link);
  EXPECT_EQ(toast->CreateShortcut(L"Kin\nExec=/bin/evil.lnk"), 0);
  EXPECT_EQ(ReadAll(link).find("\nExec=/bin/evil"), std::string::npos);
  // Nowhere to put it: 1, nothing written.
  unsetenv("XDG_DATA_HOME");
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  unsetenv("HOME");
  EXPECT_EQ(toast->CreateShortcut(L"Kinshield.lnk"), 1);
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
}

}  // namespace
