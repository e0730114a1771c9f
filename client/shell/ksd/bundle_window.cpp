#include "client/shell/ksd/bundle_window.h"

#include <string>

#include "common/log/debug_log_file.h"

namespace client::shell {

std::unique_ptr<platform::ui::BuilderWindow> MakeBundleWindow(int id) {
  const auto module = platform::resources::CurrentModule();
  const std::optional<std::string> bytes =
      module ? module->LoadBytes(platform::resources::kTypeDialog, id) : std::nullopt;
  std::unique_ptr<platform::ui::BuilderWindow> window =
      bytes ? platform::ui::BuilderWindow::Create(*bytes, std::to_string(id)) : nullptr;
  if (window == nullptr) {
    common::log::DebugLogFile::Instance().StatusDetail(L"A dialog template could not be made", std::to_wstring(id));
  }
  return window;
}

std::filesystem::path BundleFile(int type, int id) {
  const auto module = platform::resources::CurrentModule();
  return module ? module->Find(type, id) : std::filesystem::path();
}

}  // namespace client::shell
