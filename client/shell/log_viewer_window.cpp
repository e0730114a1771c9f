#include "client/shell/log_viewer_window.h"

#include <ctime>

#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/settings/session_facade.h"
#include "client/shell/dialog_template.h"
#include "client/shell/page_view.h"
#include "client/shell/ui_services_proxy.h"
#include "client/usagelog/activity_report.h"
#include "client/usagelog/session_usage_log.h"
#include "client/usagelog/usage_log_files.h"
#include "common/text/compare.h"
#include "common/xml/xsl_transformer.h"
#include "platform/resources/resource_module.h"
#include "platform/text/codec.h"
#include "platform/ui/gtk/file_dialog.h"
#include "platform/ui/gtk/shared_controls.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "platform/xml/xml_document.h"
#include "platform/xml/xslt.h"

namespace client::shell {

namespace {

constexpr const char* kIdBegin = "1093";
constexpr const char* kIdEnd = "1094";
constexpr const char* kIdUsers = "1095";
constexpr const char* kIdView = "1098";
constexpr const char* kIdShow = "1099";
constexpr const char* kIdSave = "1102";
constexpr const char* kIdPrint = "1103";
constexpr const char* kIdFromCaption = "1100";
constexpr const char* kIdToCaption = "1101";
constexpr const char* kIdUsersCaption = "1104";
// Heavy (1) and antialiased (16).
constexpr unsigned kCaptionFontStyle = 17;
constexpr int kStyleScreen = 250;
constexpr int kStylePrinted = 271;
// Red 181, green 0, blue 48.
constexpr std::uint32_t kLogLoadBarColor = 0x3000B5;

std::unique_ptr<CNewLogViewerDlg>& Viewer() {
  static auto* viewer = new std::unique_ptr<CNewLogViewerDlg>;
  return *viewer;
}

std::wstring DateText(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  localtime_r(&t, &local);
  wchar_t text[64] = {};
  std::wcsftime(text, 64, L"%x", &local);
  return text;
}

}  // namespace

LogViewerHost InstalledLogViewerHost() {
  LogViewerHost host;
  host.purgeOldLogs = [] { client::usagelog::Session_PurgeOldUsageLogs(); };
  host.listLogFiles = [] {
    auto files = client::usagelog::ListLogFiles(true);
    if (files.empty()) files.push_back(client::usagelog::DailyLogPath());
    return files;
  };
  host.locale = [] { return client::server::GetLocale(nullptr); };
  host.affiliateId = [] { return std::to_wstring(client::server::GetAffID()); };
  host.saveWindowRect = [](const std::wstring& rect) {
    client::server::WriteRegString(HKEY_CURRENT_USER, client::server::kSettingsKey, L"NewLogViewWnd", rect, nullptr);
  };
  host.chooseSaveFile = [](const std::wstring& proposed) -> std::optional<std::filesystem::path> {
    CNewLogViewerDlg* viewer = CurrentLogViewer();
    return platform::ui::ChooseSaveFile(viewer != nullptr ? &viewer->Window() : nullptr, DialogProductName(),
                                        proposed);
  };
  host.progress = InstalledProgressHooks();
  return host;
}

CNewLogViewerDlg::CNewLogViewerDlg(const std::wstring& user, bool allUsers, LogViewerHost host)
    : m_user(user), m_allUsers(allUsers), m_host(std::move(host)), m_progress(m_host.progress) {}

CNewLogViewerDlg::~CNewLogViewerDlg() { m_progress.Stop(); }

std::unique_ptr<CNewLogViewerDlg> CNewLogViewerDlg::Create(const std::wstring& user, bool allUsers,
                                                           LogViewerHost host) {
  auto viewer = std::unique_ptr<CNewLogViewerDlg>(new CNewLogViewerDlg(user, allUsers, std::move(host)));
  if (!viewer->Open()) return nullptr;
  return viewer;
}

std::wstring CNewLogViewerDlg::ModulePath() const {
  const auto module = platform::resources::CurrentModule();
  return module != nullptr ? module->Path().wstring() : std::wstring();
}

bool CNewLogViewerDlg::Open() {
  m_window = LoadDialogTemplate(kTemplateLogViewer, BundleString(867, L"%s Usage Logs", {DialogProductName()}));
  if (m_window == nullptr) return false;
  platform::ui::RemoteHtmlViewHandlers handlers = BundleViewHandlers();
  // The report is the view's only page: it follows no link.
  handlers.decideNavigation = [](const std::string& url) { return url.rfind("about:", 0) == 0; };
  // New windows, opening files, the address bar and reloading stay off.
  handlers.swallowedKeys = {{platform::ui::kKeyF5, false}, {platform::ui::kKeyF5, true},
                            {'N', true}, {'O', true}, {'L', true}};
  handlers.loaded = [this](const std::string&) { OnLoaded(); };
  // A print waiting for its page goes on, and hears that the view went.
  handlers.ended = [this] {
    if (!m_afterLoad) return;
    auto next = std::move(m_afterLoad);
    m_afterLoad = nullptr;
    next();
  };
  m_view = platform::ui::RemoteHtmlView::Create(std::move(handlers));
  if (m_view == nullptr || !platform::ui::PutChild(*m_window, kIdView, m_view->Widget())) return false;
  // The three captions: black, transparent, heavy and antialiased.
  for (const char* caption : {kIdFromCaption, kIdToCaption, kIdUsersCaption}) {
    platform::ui::SetStaticTextColour(*m_window, caption, platform::ui::MakeRgb(0, 0, 0));
    platform::ui::SetStaticTransparent(*m_window, caption, true);
    platform::ui::SetStaticFontStyle(*m_window, caption, kCaptionFontStyle);
  }
  if (m_host.purgeOldLogs) m_host.purgeOldLogs();
  m_suppressSelection = true;
  platform::ui::SetListRows(*m_window, kIdUsers, {{m_user}});
  m_suppressSelection = false;
  m_view->Load("about:blank");
  m_files = m_host.listLogFiles ? m_host.listLogFiles() : std::vector<std::filesystem::path>{};

  m_window->OnClicked(kIdShow, [this] { Show(); });
  m_window->OnClicked(kIdSave, [this] { Save(); });
  m_window->OnClicked(kIdPrint, [this] { Print(); });
  platform::ui::OnListSelectionChanged(*m_window, kIdUsers, [this] { OnSelectionChanged(); });
  platform::ui::OnCalendarDayPicked(*m_window, kIdBegin, [this] { OnDayPicked(false); });
  platform::ui::OnCalendarDayPicked(*m_window, kIdEnd, [this] { OnDayPicked(true); });
  // Enter and Escape do not close the viewer.
  m_window->OnKeyPress([](unsigned key, bool) {
    return key == platform::ui::kKeyEscape || key == platform::ui::kKeyReturn;
  });
  m_window->OnClose([this] {
    if (m_busy) return;  // the progress window is the only way out meanwhile
    if (m_host.saveWindowRect) {
      const auto rect = platform::ui::WindowRect(*m_window);
      m_host.saveWindowRect(std::to_wstring(rect.top) + L" " + std::to_wstring(rect.left) + L" " +
                            std::to_wstring(rect.bottom) + L" " + std::to_wstring(rect.right));
    }
    // Not destroyed inside its own close: the loop does it next.
    if (auto* dispatcher = platform::ui::UiDispatcher::Current()) dispatcher->Post([] { CloseLogViewer(); });
  });

  m_progress.Initialize(m_window.get());
  m_progress.Start();
  m_progress.SetVisible(false);
  m_window->Show();
  return true;
}

void CNewLogViewerDlg::Activate() {
  if (m_window) m_window->Show();
}

std::optional<std::int64_t> CNewLogViewerDlg::PickerTime(const char* id, bool endOfDay) const {
  const auto date = platform::ui::GetCalendarDate(*m_window, id);
  if (!date) return std::nullopt;
  std::tm tm{};
  tm.tm_year = date->year - 1900;
  tm.tm_mon = date->month - 1;
  tm.tm_mday = date->day;
  tm.tm_hour = endOfDay ? 23 : 0;
  tm.tm_min = endOfDay ? 59 : 0;
  tm.tm_sec = endOfDay ? 59 : 0;
  tm.tm_isdst = -1;
  const std::time_t time = std::mktime(&tm);
  if (time == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(time);
}

void CNewLogViewerDlg::SetBusy(bool busy) {
  m_busy = busy;
  m_window->SetSensitive(kIdShow, !busy);
  m_window->SetSensitive(kIdBegin, !busy);
  m_window->SetSensitive(kIdEnd, !busy);
  m_window->SetSensitive(kIdUsers, !busy);
  if (!busy && m_closeWhenDone) {
    if (auto* dispatcher = platform::ui::UiDispatcher::Current()) dispatcher->Post([] { CloseLogViewer(); });
  }
}

void CNewLogViewerDlg::FreshProgress() {
  // A cancel stops the work it interrupted, not every later reading.
  if (!m_progress.IsCancelled()) return;
  m_progress.Stop();
  m_progress.Start();
}

bool CNewLogViewerDlg::Show() {
  if (m_busy) return false;
  FreshProgress();
  SetBusy(true);
  m_progress.SetVisible(true);
  m_progress.ShowProgressBar(true);
  m_progress.ShowCancelButton(false);
  m_progress.SetBarColor(kLogLoadBarColor);
  const auto begin = PickerTime(kIdBegin, false);
  const auto end = PickerTime(kIdEnd, true);
  bool shown = false;
  if (begin && end) {
    m_progress.SetSubText(BundleString(855, L"Reading the usage logs..."));
    m_progress.ShowCancelButton(true);
    if (ReadFiles(*begin, *end)) {
      SelectRowOf(m_selectedUser.empty() ? m_user : m_selectedUser);
      m_progress.SetPosition(0);
      m_progress.SetSubText(BundleString(854, L"Building the report..."));
      shown = Render();
      if (shown) {
        m_window->SetSensitive(kIdSave, true);
        m_window->SetSensitive(kIdPrint, true);
      }
    } else {
      ShowMessage(BundleString(918, L"The report was cancelled."));
    }
  }
  m_progress.SetVisible(false);
  SetBusy(false);
  return shown;
}

bool CNewLogViewerDlg::ReadFiles(std::int64_t begin, std::int64_t end) {
  m_document.reset();
  const auto files = client::usagelog::SelectLogFiles(m_files, begin, end);
  m_progress.SetRange(0, 100);
  client::usagelog::LogReadProgress progress;
  progress.setPosition = [this](int position) { m_progress.SetPosition(position); };
  progress.cancelled = [this] { return m_progress.IsCancelled(); };
  const bool read = m_records.Read(files, m_user, m_allUsers, progress);
  RefillUsers();
  return read;
}

void CNewLogViewerDlg::RefillUsers() {
  std::vector<std::vector<std::wstring>> rows;
  for (auto& user : client::usagelog::LogViewerUserRows(m_records.Users(), m_user, m_allUsers)) rows.push_back({user});
  m_suppressSelection = true;
  platform::ui::SetListRows(*m_window, kIdUsers, rows);
  m_suppressSelection = false;
  SelectRowOf(m_user);
}

void CNewLogViewerDlg::SelectRowOf(const std::wstring& user) {
  const int count = platform::ui::ListRowCount(*m_window, kIdUsers);
  int found = 0;
  for (int row = 0; row < count; ++row) {
    const auto texts = platform::ui::ListRowTexts(*m_window, kIdUsers, row);
    if (!texts.empty() && common::text::EqualsNoCase(texts[0], user)) {
      found = row;
      break;
    }
  }
  m_suppressSelection = true;
  platform::ui::SelectListRow(*m_window, kIdUsers, count > 0 ? std::optional<int>(found) : std::nullopt);
  m_suppressSelection = false;
}

bool CNewLogViewerDlg::Render() {
  const auto row = platform::ui::SelectedListRow(*m_window, kIdUsers);
  const auto begin = PickerTime(kIdBegin, false);
  const auto end = PickerTime(kIdEnd, true);
  if (!row || !begin || !end) {
    ShowMessage(BundleString(920, L"Select a user to see the usage from %s to %s.",
                             {DateText(begin.value_or(0)), DateText(end.value_or(0))}));
    return false;
  }
  const auto texts = platform::ui::ListRowTexts(*m_window, kIdUsers, *row);
  const std::wstring user = texts.empty() ? m_user : texts[0];
  const auto records = m_records.RecordPointers();
  m_progress.SetRange(0, static_cast<std::int32_t>(records.size()));

  client::usagelog::ActivityReportInput input;
  input.userName = user;
  input.beginDate = *begin;
  input.endDate = *end;
  input.resourcePath = ModulePath();
  input.locale = m_host.locale ? m_host.locale() : std::wstring();
  input.affiliateId = m_host.affiliateId ? m_host.affiliateId() : std::wstring();
  client::usagelog::ActivityReportOptions options;
  options.progress = [this](std::size_t position) {
    m_progress.SetPosition(static_cast<std::int32_t>(position));
    return !m_progress.IsCancelled();
  };
  m_document = std::make_unique<platform::xml::Document>();
  const bool built = client::usagelog::UsageReportBuilder(options).Build(*m_document, records, input);
  if (!built) {
    m_document.reset();
    ShowMessage(BundleString(918, L"The report was cancelled."));
    return false;
  }
  const auto page = Transform(kStyleScreen);
  if (!page || page->empty()) ShowMessage(BundleString(693, L"There is nothing to show for this date range."));
  else ShowPage(*page);
  return true;
}

std::optional<std::wstring> CNewLogViewerDlg::Transform(int stylesheet) const {
  if (m_document == nullptr) return std::nullopt;
  auto sheet = platform::xml::XslStylesheet::Load(CXslTransformer::StylesheetAddress(stylesheet));
  if (!sheet) return std::nullopt;
  return platform::xml::XslProcessor(sheet).Transform(*m_document);
}

void CNewLogViewerDlg::OnSelectionChanged() {
  if (m_suppressSelection || m_busy) return;
  const auto row = platform::ui::SelectedListRow(*m_window, kIdUsers);
  if (!row) return;
  const auto texts = platform::ui::ListRowTexts(*m_window, kIdUsers, *row);
  if (!texts.empty()) m_selectedUser = texts[0];
  FreshProgress();
  SetBusy(true);
  m_progress.SetVisible(true);
  m_progress.ShowProgressBar(true);
  m_progress.ShowCancelButton(true);
  m_progress.SetBarColor(kLogLoadBarColor);
  m_progress.SetSubText(BundleString(854, L"Building the report..."));
  Render();
  m_progress.SetVisible(false);
  SetBusy(false);
}

void CNewLogViewerDlg::OnDayPicked(bool endPicker) {
  const auto begin = platform::ui::GetCalendarDate(*m_window, kIdBegin);
  const auto end = platform::ui::GetCalendarDate(*m_window, kIdEnd);
  if (!begin || !end) return;
  auto key = [](const platform::ui::CalendarDate& d) { return d.year * 10000 + d.month * 100 + d.day; };
  if (key(*end) >= key(*begin)) return;
  if (endPicker) platform::ui::SetCalendarDate(*m_window, kIdBegin, *end);
  else platform::ui::SetCalendarDate(*m_window, kIdEnd, *begin);
}

void CNewLogViewerDlg::SetRange(platform::ui::CalendarDate begin, platform::ui::CalendarDate end) {
  platform::ui::SetCalendarDate(*m_window, kIdBegin, begin);
  platform::ui::SetCalendarDate(*m_window, kIdEnd, end);
}

void CNewLogViewerDlg::ShowPage(const std::wstring& html) {
  m_page = platform::text::WideToUtf8(html);
  m_pageLoaded = false;
  m_view->LoadHtml(m_page);
}

void CNewLogViewerDlg::ShowMessage(const std::wstring& text) {
  ShowPage(client::usagelog::LogViewerMessagePage(ModulePath(), text));
}

void CNewLogViewerDlg::OnLoaded() {
  m_pageLoaded = true;
  if (m_afterLoad) {
    auto next = std::move(m_afterLoad);
    m_afterLoad = nullptr;
    next();
  }
}

void CNewLogViewerDlg::Save() {
  if (!m_host.chooseSaveFile) return;
  const std::wstring proposed =
      BundleString(589, L"Usage log for %s.html", {m_selectedUser.empty() ? m_user : m_selectedUser});
  const auto file = m_host.chooseSaveFile(proposed);
  if (file) SaveTo(*file, nullptr);
}

void CNewLogViewerDlg::SaveTo(const std::filesystem::path& file, std::function<void(bool written)> done) {
  // Written by a process of the member's: the report's view runs as an
  // account of the suite's, and the client holds the suite's group.
  WriteFileAsMember(file.string(), m_page, std::move(done));
}

void CNewLogViewerDlg::Print() {
  const auto printed = Transform(kStylePrinted);
  if (!printed || !m_view->Alive()) return;
  const std::string screen = m_page;
  m_afterLoad = [this, screen] {
    // The screen form comes back once the dialog's printing ended.
    m_view->PrintWithDialog([this, screen](bool) {
      m_page = screen;
      m_pageLoaded = false;
      m_view->LoadHtml(m_page);
    });
  };
  ShowPage(*printed);
}

void CNewLogViewerDlg::PrintToPdf(const std::filesystem::path& pdf, std::function<void(bool)> done) {
  const auto printed = Transform(kStylePrinted);
  // A view that is not there would never load the printed form.
  if (!printed || !m_view->Alive()) {
    if (done) done(false);
    return;
  }
  const std::string screen = m_page;
  m_afterLoad = [this, screen, pdf, done = std::move(done)] {
    m_view->PrintToPdf([this, screen, pdf, done](std::optional<std::string> bytes) {
      m_page = screen;
      m_pageLoaded = false;
      m_view->LoadHtml(m_page);
      if (!bytes) {
        if (done) done(false);
        return;
      }
      WriteFileAsMember(pdf.string(), std::move(*bytes), done);
    });
  };
  ShowPage(*printed);
}

void ShowLogViewer(const std::wstring& user, bool allUsers, LogViewerHost host) {
  if (Viewer() != nullptr) {
    Viewer()->Activate();
    return;
  }
  // Known before it reads, so that a request meanwhile finds it open.
  Viewer() = CNewLogViewerDlg::Create(user, allUsers, std::move(host));
  if (Viewer() != nullptr) Viewer()->Show();
}

void CloseLogViewer() {
  if (Viewer() == nullptr) return;
  // Not while its own work is on the stack: it closes once that returns.
  if (Viewer()->IsBusy()) {
    Viewer()->CloseWhenDone();
    return;
  }
  Viewer().reset();
}

CNewLogViewerDlg* CurrentLogViewer() { return Viewer().get(); }

}  // namespace client::shell
