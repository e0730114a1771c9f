// Which code GLib's module loader may bring into the client.
//
// The client runs as the member, on her display, with her settings: GTK
// loads the modules that her settings file names ("gtk-modules" in
// ~/.config/gtk-3.0/settings.ini or a folder of XDG_CONFIG_DIRS) or that an
// XSETTINGS manager she runs announces ("Gtk/Modules"), by full path.
// Either would run her code inside the client, which holds the member key
// and answers the filter. Every module GLib, GTK, GIO or GdkPixbuf opens goes
// through g_module_open, which this layer takes over for the whole process:
// a module is opened only when it is a file only root can change (see
// IsTrustedModuleFile), by its resolved path; anything else is refused as a
// missing module would be, with a line on standard error.
#pragma once

#include <filesystem>

namespace platform::ui {

// True when `path` names an existing regular file that only root can
// change: after resolving links, the file and every folder above it are
// owned by root and writable by no one else (root's group aside). A
// relative path is resolved against the working folder.
bool IsTrustedModuleFile(const std::filesystem::path& path);

// True when GLib's loader calls in this process reach the gate (the
// program exports it). OpenDisplay opens no display without it.
bool ModuleGateActive();

}  // namespace platform::ui
