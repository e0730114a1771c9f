// The modules a member's own settings name are not loaded into the client
// when it opens her display: a settings.ini naming a module in a folder she
// may write leaves no trace; the same module where only root can change it
// loads (the road is real, so the refusal means something).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/module_gate.h"
#include "tests/testkit/test_root.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gtk/gtk.h>

namespace {

namespace fs = std::filesystem;

struct Row {
  const char* name;
  // The module is a copy in a folder all may write; else the build's own
  // file, where only root writes.
  bool openFolder;
  bool loads;
};

// Opens the display in a new process with `config` as XDG_CONFIG_HOME and
// makes a window; true when the marker appeared.
bool MarkerAfterOpenDisplay(const fs::path& config, const fs::path& marker) {
  fs::remove(marker);
  const pid_t child = fork();
  if (child == 0) {
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("KS_MARKER_FILE", marker.c_str(), 1);
    if (!platform::ui::OpenDisplay("ksd")) _exit(2);
    // GTK reads settings.ini when the first window needs its settings.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_destroy(window);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the display did not open";
  return fs::exists(marker);
}

TEST(ModuleGateGuiTest, GateIsWhatGtkCalls) { EXPECT_TRUE(platform::ui::ModuleGateActive()); }

TEST(ModuleGateGuiTest, ModulesNamedBySettingsLoadOnlyFromRootsFiles) {
  const Row rows[] = {
      {"root's folder", false, true},
      {"member's folder", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path base = testkit::TestRoot() / "module-gate" / std::to_string(&row - rows);
    fs::remove_all(base);
    fs::path modules = fs::path(KS_MARKER_MODULE).parent_path();
    if (row.openFolder) {
      modules = base / "modules";
      fs::create_directories(modules);
      fs::permissions(modules, fs::perms::all);
      fs::copy_file(KS_MARKER_MODULE, modules / "libksmarker.so");
    }
    fs::create_directories(base / "config" / "gtk-3.0");
    std::ofstream(base / "config" / "gtk-3.0" / "settings.ini")
        << "[Settings]\ngtk-modules=" << (modules / "libksmarker.so").string() << "\n";
    EXPECT_EQ(MarkerAfterOpenDisplay(base / "config", base / "marker"), row.loads);
  }
}

}  // namespace
