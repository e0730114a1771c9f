// The toast bridge over the freedesktop notification service
// (org.freedesktop.Notifications on the session bus, through GDBus).
//
// The service reads the body as markup, so the text line is escaped: a page
// title holding "<b>" shows as written. The summary is plain text by the
// service's rules and goes as it is. The "desktop-entry" hint names the
// application identity, which the link written by CreateShortcut carries as
// its file name, so the desktop shows the product's name with the
// notification. The notification carries one title: the application name
// it gives is its title line. Its icon is the picture "NvToast.png" of the
// install folder, when there is one.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "common/text/conversions.h"
#include "platform/base/unique_fd.h"
#include "toastbridge/nrv_toast.h"

namespace {

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kExists = 1;
constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005u);
constexpr std::int32_t kInvalidArg = static_cast<std::int32_t>(0x80070057u);
constexpr std::int32_t kNotFound = static_cast<std::int32_t>(0x80070002u);
// How long a call to the notification service may take before it counts as
// failed: the service answers at once, but a wedged one must not hold the
// caller's thread for good.
constexpr gint kCallTimeoutMs = 25000;
// Paths longer than this are refused, as the link's folder is bounded.
constexpr std::size_t kMaxPathChars = 4096;

// The user's applications folder: $XDG_DATA_HOME/applications, else
// ~/.local/share/applications; empty when neither can be named.
std::string ApplicationsFolder() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') return std::string(dataHome) + "/applications";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/applications";
  return {};
}

// A desktop entry's Exec value: the path quoted, with the characters the
// format reserves escaped.
std::string QuoteExec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += "\\\\";
      out.push_back(c);
    } else if (c == '%') {
      out += "%%";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// A value of a desktop entry's key: one line, with the escapes the format
// knows.
std::string EntryValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out;
}

bool MakeFolders(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The notification's picture: "NvToast.png" beside the program (the
// install folder, where the client and the configuration tool run from),
// else beside this library when it was loaded by its name; empty when
// there is none.
std::string ToastIconPath() {
  std::vector<std::string> files;
  char exe[kMaxPathChars + 1];
  const ssize_t length = readlink("/proc/self/exe", exe, kMaxPathChars);
  if (length > 0) files.emplace_back(exe, static_cast<std::size_t>(length));
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&ToastIconPath), &self) != 0 && self.dli_fname != nullptr) {
    files.emplace_back(self.dli_fname);
  }
  for (const std::string& file : files) {
    const std::size_t slash = file.rfind('/');
    if (file.empty() || file[0] != '/' || slash == std::string::npos) continue;
    const std::string icon = file.substr(0, slash) + "/NvToast.png";
    struct stat st {};
    if (stat(icon.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return icon;
  }
  return {};
}

class NRVToast final : public INRVToast {
 public:
  void Release() override { delete this; }

  std::int32_t CreateShortcut(const wchar_t* linkName) override {
    const std::string folder = ApplicationsFolder();
    if (folder.empty()) return kExists;
    const std::string path = folder + "/" + kToastAppId + ".desktop";
    if (path.size() > kMaxPathChars) return kInvalidArg;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) return kExists;

    char exe[kMaxPathChars + 1];
    const ssize_t length = readlink("/proc/self/exe", exe, kMaxPathChars);
    if (length <= 0) return kFail;
    exe[length] = '\0';

    std::string name = common::text::WideToUtf8(linkName);
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    if (name.empty()) return kInvalidArg;
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + EntryValue(name) + "\nExec=" + QuoteExec(exe) +
                        "\nStartupWMClass=ksd\nTerminal=false\n";
    if (const std::string icon = ToastIconPath(); !icon.empty()) entry += "Icon=" + EntryValue(icon) + "\n";
    if (!MakeFolders(folder)) return kFail;
    // Written aside and renamed into place: a half-written link is never seen.
    const std::string temporary = path + ".tmp";
    platform::UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return kFail;
    const bool written = WriteAll(fd.Get(), entry) && fsync(fd.Get()) == 0;
    fd.Reset();
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
      unlink(temporary.c_str());
      return kFail;
    }
    return kOk;
  }

  std::int32_t DisplayToast(const wchar_t* line1, const wchar_t* line2) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return kNotFound;
    }
    const std::string title = common::text::WideToUtf8(line1);
    gchar* body = g_markup_escape_text(common::text::WideToUtf8(line2).c_str(), -1);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kToastAppId));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", title.c_str(), 0u, ToastIconPath().c_str(), title.c_str(), body, &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    g_free(body);
    g_object_unref(bus);
    if (reply == nullptr) {
      g_clear_error(&error);
      return kFail;
    }
    g_variant_unref(reply);
    return kOk;
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) INRVToast* CreateNRVToast() {
  return new (std::nothrow) NRVToast();
}
