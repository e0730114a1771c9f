// What the GUI tests and benchmarks read of a shown window and of the
// processes behind it: whether a widget's area shows a painted page, and a
// process's tree and groups from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace testkit {

// Whether `widget`'s area shows more than one colour: a page has painted
// there. False while it is not shown.
inline bool ShowsPaintedContent(GtkWidget* widget) {
  GdkWindow* window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (window == nullptr || !gtk_widget_get_mapped(widget)) return false;
  GtkAllocation area;
  gtk_widget_get_allocation(widget, &area);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, area.x, area.y, area.width, area.height);
  if (pixels == nullptr) return false;
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const int channels = gdk_pixbuf_get_n_channels(pixels);
  const guchar* bytes = gdk_pixbuf_get_pixels(pixels);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < gdk_pixbuf_get_height(pixels) && colours.size() < 2; y += 7) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixels) && colours.size() < 2; x += 7) {
      const guchar* p = bytes + y * stride + x * channels;
      colours.insert((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
    }
  }
  g_object_unref(pixels);
  return colours.size() > 1;
}

// One "Name:" line of /proc/<pid>/status, without the name; empty when
// there is none.
inline std::string StatusLine(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return {};
}

// The process and every process below it.
inline std::vector<pid_t> ProcessTree(pid_t top) {
  std::vector<pid_t> tree = {top};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      const std::string parent = StatusLine(pid, "PPid");
      if (!parent.empty() && std::stol(parent) == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// The groups of a process.
inline std::set<gid_t> GroupsOf(pid_t pid) {
  std::istringstream numbers(StatusLine(pid, "Groups"));
  std::set<gid_t> groups;
  for (unsigned long gid = 0; numbers >> gid;) groups.insert(static_cast<gid_t>(gid));
  return groups;
}

// The real uid of a process; -1 when it is gone.
inline long UidOf(pid_t pid) {
  std::istringstream numbers(StatusLine(pid, "Uid"));
  long uid = -1;
  numbers >> uid;
  return uid;
}

// The resident memory of a process, in MiB; 0 when it is gone.
inline double ResidentMb(pid_t pid) {
  const std::string resident = StatusLine(pid, "VmRSS");
  return resident.empty() ? 0 : std::stod(resident) / 1024.0;
}

}  // namespace testkit
