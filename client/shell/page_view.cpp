#include "client/shell/page_view.h"

#include <utility>

#include "platform/resources/res_address.h"
#include "platform/resources/resource_module.h"

namespace client::shell {
namespace {

PageViewStarter& Starter() {
  static auto* starter = new PageViewStarter;
  return *starter;
}

std::string MimeTypeOf(const std::filesystem::path& file) {
  const std::string extension = file.extension().string();
  if (extension == ".html" || extension == ".htm") return "text/html";
  if (extension == ".xsl" || extension == ".xml") return "text/xml";
  if (extension == ".css") return "text/css";
  if (extension == ".js") return "text/javascript";
  if (extension == ".png") return "image/png";
  if (extension == ".gif") return "image/gif";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".ico") return "image/x-icon";
  if (extension == ".txt") return "text/plain";
  return "application/octet-stream";
}

}  // namespace

void SetPageViewStarter(PageViewStarter starter) { Starter() = std::move(starter); }

PageViewStarter CurrentPageViewStarter() { return Starter(); }

platform::ui::RemoteHtmlViewHandlers BundleViewHandlers() {
  platform::ui::RemoteHtmlViewHandlers handlers;
  const PageViewStarter starter = CurrentPageViewStarter();
  handlers.start = starter.start;
  handlers.viewProgram = starter.viewProgram.empty() ? InstalledViewProgram() : starter.viewProgram;
  handlers.resolveRes = BundlePage;
  handlers.failureText = kPageViewFailedText;
  return handlers;
}

std::optional<platform::ui::ResPage> BundlePage(const std::string& url) {
  const auto module = platform::resources::CurrentModule();
  const auto address = platform::resources::ParseResAddress(url);
  if (!module || !address || address->module != module->Name()) return std::nullopt;
  const std::filesystem::path file = module->Find(address->type, address->id);
  if (file.empty()) return std::nullopt;
  // Served only when the file, links resolved, lies in the bundle's own
  // folder.
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(file, error);
  const std::filesystem::path folder = std::filesystem::canonical(module->Path(), error);
  if (error || real.parent_path().parent_path() != folder) return std::nullopt;
  std::optional<std::string> bytes = module->LoadBytes(address->type, address->id);
  if (!bytes) return std::nullopt;
  return platform::ui::ResPage{std::move(*bytes), MimeTypeOf(file)};
}

std::filesystem::path InstalledViewProgram() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path() / "ksview";
}

}  // namespace client::shell
