// The client's windows made from the resource bundle's dialog templates
// (GtkBuilder files by number, the window's own id the template's number),
// and the bundle's pictures by number. User-interface thread.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/resources/resource_module.h"
#include "platform/ui/gtk/builder_window.h"

namespace client::shell {

// The window of template `id` of the current bundle; null without a
// display, a bundle or that template (a line in the debug log says which).
std::unique_ptr<platform::ui::BuilderWindow> MakeBundleWindow(int id);
// The file of resource `id` of `type` in the current bundle; empty when it
// has none.
std::filesystem::path BundleFile(int type, int id);

}  // namespace client::shell
