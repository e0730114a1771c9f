#include "client/shell/program_picker.h"

#include <algorithm>
#include <ctime>
#include <cwctype>

#include "client/requests/program_history.h"
#include "client/server/web_api_comms.h"
#include "client/settings/session_facade.h"
#include "client/settings/session_login.h"
#include "client/shell/app_message_box.h"
#include "client/shell/dialog_template.h"
#include "client/shell/ui_services_proxy.h"
#include "common/text/compare.h"
#include "platform/ui/gtk/builder_controls.h"
#include "platform/ui/gtk/desktop_programs.h"
#include "platform/ui/gtk/file_dialog.h"
#include "platform/ui/gtk/message_box.h"

namespace client::shell {

namespace {

constexpr const char* kIdList = "1069";
constexpr const char* kIdBrowse = "3";
constexpr const char* kIdConfirmName = "1068";
constexpr const char* kIdConfirmTitle = "1067";
constexpr int kColumnTitle = 1;
constexpr int kColumnFile = 2;

std::tm LocalTime(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

// Local midnight of the time's day.
std::int64_t LocalDay(std::int64_t time) {
  std::tm local = LocalTime(time);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

std::wstring FileNameOf(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L"/\\");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
  return text;
}

}  // namespace

std::vector<ProgramRow> ProgramHistoryRows(const std::vector<std::wstring>& lines) {
  using client::requests::ProgramHistoryFile;
  std::vector<ProgramRow> rows;
  for (const std::wstring& line : lines) {
    ProgramRow row;
    row.time = ProgramHistoryFile::GetLineTime(line);
    row.path = ProgramHistoryFile::GetLinePath(line);
    if (row.time < 0 || row.time >= kHistoryTimeEnd || row.path.empty()) continue;
    row.title = ProgramHistoryFile::GetLineDescription(line);
    row.fileName = FileNameOf(row.path);
    const std::tm local = LocalTime(row.time);
    wchar_t date[64] = {};
    std::wcsftime(date, 64, L"%b. %d, %Y", &local);
    row.date = date;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ProgramRow& a, const ProgramRow& b) {
    const std::int64_t dayA = LocalDay(a.time), dayB = LocalDay(b.time);
    if (dayA != dayB) return dayA < dayB;
    return Lower(a.title) > Lower(b.title);
  });
  return rows;
}

std::wstring BlockRefusalText(const std::wstring& responseField) {
  const std::size_t blank = responseField.find(L' ');
  return blank == std::wstring::npos ? responseField : responseField.substr(blank);
}

std::wstring ProgramTitleOf(const std::filesystem::path& file) {
  if (auto program = platform::ui::FindDesktopProgram(file); program && !program->name.empty()) return program->name;
  return file.filename().wstring();
}

ProgramPickerHost InstalledProgramPickerHost() {
  ProgramPickerHost host;
  host.isLoggedIn = [] { return client::settings::Session_IsLoggedIn(); };
  host.historyLines = [] {
    return client::requests::ProgramHistoryFile(client::requests::ProgramHistoryPath()).ReadLines();
  };
  host.addBlockedProgram = [](const std::wstring& program, const std::wstring& title, std::wstring& reply) {
    return static_cast<int>(client::server::CWebAPIComms().AddBlockedProgram(
        client::settings::Session_GetUserName(), client::settings::Session_GetPassword(), program, title, reply));
  };
  host.autoLogin = [] { client::settings::Session_AutoLogin(); };
  host.chooseFile = []() -> std::optional<std::filesystem::path> {
    return platform::ui::ChooseOpenFile(nullptr, BundleString(602, L"Choose a program to block"),
                                        BundleString(603, L"Programs"), "*", "/usr/bin");
  };
  host.messageBox = [](const std::wstring& text, unsigned flags) { return AppMessageBox(text, flags); };
  return host;
}

void CProgramPicker::ShowNotLoggedIn() {
  if (m_host.messageBox) {
    m_host.messageBox(BundleString(696, L"Nobody is logged in to %s.", {DialogShortProductName()}),
                      platform::ui::MB_ICONWARNING);
  }
}

void CProgramPicker::Run() {
  if (!m_host.isLoggedIn || !m_host.isLoggedIn()) {
    ShowNotLoggedIn();
    return;
  }
  std::wstring name, title;
  for (;;) {
    const int choice = ChooseFromHistory(name, title);
    if (choice == 0) return;
    if (choice == 1) break;
    if (ChooseProgramFile(name, title) == 1) break;  // a cancelled file dialog leads back
  }
  if (name.empty() || !Confirm(name, title)) return;
  if (!m_host.isLoggedIn()) {
    ShowNotLoggedIn();
    return;
  }
  SendBlock(name, title);
}

int CProgramPicker::ChooseFromHistory(std::wstring& name, std::wstring& title) {
  auto window = LoadDialogTemplate(kTemplateProgramHistory, DialogProductName());
  if (window == nullptr) return 0;
  std::vector<std::vector<std::wstring>> rows;
  for (const ProgramRow& row : ProgramHistoryRows(m_host.historyLines ? m_host.historyLines() : std::vector<std::wstring>{})) {
    const auto program = platform::ui::FindDesktopProgram(row.path);
    const std::string icon =
        program && !program->iconName.empty() ? program->iconName : platform::ui::kGenericProgramIcon;
    rows.push_back({std::wstring(icon.begin(), icon.end()), row.title, row.fileName, row.date});
  }
  platform::ui::SetListRows(*window, kIdList, rows);
  window->SetSensitive(kIdOk, false);
  name.clear();
  title.clear();
  platform::ui::OnListSelectionChanged(*window, kIdList, [&] {
    const auto selected = platform::ui::SelectedListRow(*window, kIdList);
    window->SetSensitive(kIdOk, selected.has_value());
    if (!selected) {
      name.clear();
      title.clear();
      return;
    }
    const auto texts = platform::ui::ListRowTexts(*window, kIdList, *selected);
    name = texts.size() > kColumnFile ? texts[kColumnFile] : std::wstring();
    title = texts.size() > kColumnTitle ? texts[kColumnTitle] : std::wstring();
  });
  window->OnClicked(kIdOk, [&] { window->EndModal(1); });
  window->OnClicked(kIdBrowse, [&] { window->EndModal(2); });
  window->OnClicked(kIdCancel, [&] { window->EndModal(0); });
  window->Show();
  // The list takes no row by itself (the toolkit selects the first row of a
  // list that gets the focus): OK waits for the parent's choice.
  window->Focus(kIdCancel);
  platform::ui::SelectListRow(*window, kIdList, std::nullopt);
  const int answer = RunDialogModal(kTemplateProgramHistory, *window);
  return answer == 1 || answer == 2 ? answer : 0;
}

int CProgramPicker::ChooseProgramFile(std::wstring& name, std::wstring& title) {
  name.clear();
  const auto file = m_host.chooseFile ? m_host.chooseFile() : std::nullopt;
  if (!file) return 0;
  name = file->filename().wstring();
  title = ProgramTitleOf(*file);
  return name.empty() ? 0 : 1;
}

bool CProgramPicker::Confirm(const std::wstring& name, const std::wstring& title) {
  auto window = LoadDialogTemplate(kTemplateProgramConfirm, DialogProductName());
  if (window == nullptr) return false;
  window->SetText(kIdConfirmName, name);
  window->SetText(kIdConfirmTitle, title);
  window->OnClicked(kIdOk, [&] { window->EndModal(platform::ui::IDOK); });
  window->OnClicked(kIdCancel, [&] { window->EndModal(platform::ui::IDCANCEL); });
  window->Show();
  return RunDialogModal(kTemplateProgramConfirm, *window) == platform::ui::IDOK;
}

void CProgramPicker::SendBlock(const std::wstring& name, const std::wstring& title) {
  int status = -1;
  std::wstring reply;
  if (m_host.addBlockedProgram) RunOffTheLoop([&] { status = m_host.addBlockedProgram(name, title, reply); });
  if (status == 0) {
    if (m_host.autoLogin) m_host.autoLogin();
    return;
  }
  if (m_host.messageBox) {
    m_host.messageBox(BlockRefusalText(client::server::CWebAPIComms::GetResponseField(reply)),
                      platform::ui::MB_ICONWARNING);
  }
}

}  // namespace client::shell
