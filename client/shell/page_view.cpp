#include "client/shell/page_view.h"

#include <utility>
#include <vector>

#include "platform/launch/self_start.h"
#include "platform/resources/res_address.h"
#include "platform/resources/resource_module.h"
#include "platform/ui/gtk/ui_dispatcher.h"

namespace client::shell {
namespace {

PageViewStarter& Starter() {
  static auto* starter = new PageViewStarter;
  return *starter;
}

// The file writers at work, each kept until its file is written.
std::vector<std::shared_ptr<platform::ui::RemoteHtmlView>>& Writers() {
  static auto* writers = new std::vector<std::shared_ptr<platform::ui::RemoteHtmlView>>;
  return *writers;
}

void ForgetWriter(const platform::ui::RemoteHtmlView* writer) {
  auto& writers = Writers();
  for (auto it = writers.begin(); it != writers.end(); ++it) {
    if (it->get() == writer) {
      writers.erase(it);
      return;
    }
  }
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

void WriteFileAsMember(const std::string& path, std::string bytes, std::function<void(bool written)> done) {
  platform::ui::RemoteHtmlViewHandlers handlers = BundleViewHandlers();
  handlers.fileWriter = true;
  handlers.resolveRes = nullptr;
  std::shared_ptr<platform::ui::RemoteHtmlView> writer = platform::ui::RemoteHtmlView::Create(std::move(handlers));
  if (!writer || !writer->Alive()) {
    if (done) done(false);
    return;
  }
  Writers().push_back(writer);
  const platform::ui::RemoteHtmlView* raw = writer.get();
  writer->SaveFile(path, std::move(bytes), [raw, done = std::move(done)](bool written) {
    // The writer goes once its answer is out, never inside its own call.
    if (auto* dispatcher = platform::ui::UiDispatcher::Current()) {
      dispatcher->Post([raw] { ForgetWriter(raw); });
    }
    if (done) done(written);
  });
}

std::filesystem::path InstalledViewProgram() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path() / "ksview";
}

bool StartOwnViewProcess(const std::filesystem::path& viewProgram, const platform::ui::ViewStartRequest& request) {
  if (!request.channel || !*request.channel) return false;
  return platform::launch::SpawnDetachedAsSelf(viewProgram, {viewProgram.string()}, {request.channel->Get()}) ==
         platform::launch::LaunchResult::Ok;
}

}  // namespace client::shell
