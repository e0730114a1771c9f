#include "platform/launch/view_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/testkit/test_root.h"

namespace platform::launch {
namespace {

namespace fs = std::filesystem;

std::string ViewBlock(const std::vector<std::string>& entries) {
  std::string block;
  for (const std::string& entry : entries) block += entry + '\0';
  return block;
}

bool HasEntry(const std::vector<std::string>& environment, const std::string& entry) {
  return std::find(environment.begin(), environment.end(), entry) != environment.end();
}

bool NamesVariable(const std::vector<std::string>& environment, const std::string& name) {
  return std::any_of(environment.begin(), environment.end(),
                     [&](const std::string& entry) { return entry.starts_with(name + "="); });
}

// A view of the client's pages runs as the view account with nothing of
// hers but her display's name and her locale: her loader, module, data and
// bus variables would steer it or reach her session.
TEST(ViewStartTest, TheViewTakesOnlyHerDisplayAndLocale) {
  const std::string block = ViewBlock({"DISPLAY=:7", "LANG=de_DE.UTF-8", "LC_TIME=de_DE.UTF-8", "TZ=Europe/Berlin",
                                   "DISPLAY=:8", "XAUTHORITY=/home/kira/.Xauthority", "LD_PRELOAD=/home/kira/x.so",
                                   "GTK_MODULES=/home/kira/m.so", "GTK_PATH=/home/kira", "XDG_DATA_DIRS=/home/kira",
                                   "XDG_CONFIG_DIRS=/home/kira", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/9/bus",
                                   "XDG_RUNTIME_DIR=/run/user/9", "HOME=/home/kira", "GIO_MODULE_DIR=/home/kira"});
  AccountInfo view;
  view.uid = 990;
  view.gid = 990;
  view.name = kViewAccountName;
  const std::vector<std::string> environment = ViewAccountEnvironment(block, 1009, view);
  const fs::path folder = ViewFolder(1009);
  for (const std::string& kept : {std::string("DISPLAY=:7"), std::string("LANG=de_DE.UTF-8"),
                                  std::string("LC_TIME=de_DE.UTF-8"), std::string("TZ=Europe/Berlin"),
                                  "HOME=" + (folder / "home").string(), "XDG_RUNTIME_DIR=" + (folder / "runtime").string(),
                                  "XAUTHORITY=" + (folder / "Xauthority").string(), std::string("USER=kinshield-view"),
                                  std::string("DBUS_SESSION_BUS_ADDRESS=disabled:"), std::string("NO_AT_BRIDGE=1")}) {
    EXPECT_TRUE(HasEntry(environment, kept)) << kept;
  }
  EXPECT_FALSE(HasEntry(environment, "DISPLAY=:8")) << "the first of a repeated name only";
  for (const char* name : {"LD_PRELOAD", "GTK_MODULES", "GTK_PATH", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
                           "GIO_MODULE_DIR"}) {
    EXPECT_FALSE(NamesVariable(environment, name)) << name;
  }
  for (const std::string& hers : {std::string("XAUTHORITY=/home/kira/.Xauthority"), std::string("HOME=/home/kira"),
                                  std::string("XDG_RUNTIME_DIR=/run/user/9"),
                                  std::string("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/9/bus")}) {
    EXPECT_FALSE(HasEntry(environment, hers)) << hers;
  }
  EXPECT_EQ(MemberAuthorityPath(block, "/home/kira"), "/home/kira/.Xauthority");
  EXPECT_EQ(MemberAuthorityPath(ViewBlock({"DISPLAY=:7"}), "/home/kira"), "/home/kira/.Xauthority");
  EXPECT_EQ(MemberAuthorityPath(ViewBlock({"DISPLAY=:7", "XAUTHORITY=/run/user/9/xauth"}), "/home/kira"),
            "/run/user/9/xauth");
}

// The view's folder as root lays it out for the view account: the account
// reads her cookie's copy and writes only its runtime folder; a link
// planted where the copy goes is replaced, never followed.
TEST(ViewStartTest, TheViewFolderIsRootsButForTheRuntimeAndTheCookieIsTheViewGroupsToRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners of another account)";
  AccountInfo view;
  view.uid = 65534;
  view.gid = 65534;
  view.name = "nobody";
  const fs::path folder = ViewFolder(1009);
  const fs::path target = testkit::MakeTempDir("elsewhere") / "target";
  std::ofstream(target) << "untouched";
  fs::create_directories(folder);
  fs::create_symlink(target, folder / "Xauthority");
  ASSERT_TRUE(LayOutViewFolder(1009, view, "cookie-bytes"));
  ASSERT_TRUE(LayOutViewFolder(1009, view, "cookie-bytes"));  // again: the same
  struct Row {
    fs::path path;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool folder;
  };
  const Row rows[] = {
      {folder.parent_path(), 0, 0, 0711, true},
      {folder, 0, 0, 0755, true},
      {folder / "home", 0, 0, 0755, true},
      {folder / "runtime", 65534, 65534, 0700, true},
      {folder / "Xauthority", 0, 65534, 0640, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.string());
    struct stat st {};
    ASSERT_EQ(::lstat(row.path.c_str(), &st), 0);
    EXPECT_EQ(S_ISDIR(st.st_mode), row.folder);
    EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, row.uid);
    EXPECT_EQ(st.st_gid, row.gid);
    EXPECT_EQ(st.st_mode & 07777, row.mode);
  }
  std::ifstream copy(folder / "Xauthority");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "cookie-bytes");
  std::ifstream untouched(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(untouched), {}), "untouched");
  EXPECT_TRUE(fs::is_empty(folder / "home"));
}

}  // namespace
}  // namespace platform::launch
