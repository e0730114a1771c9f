// The parent blocks a program for the logged-in member from this computer:
// the programs that used the network here (the program history, newest day
// last) in a list, or any file chosen instead, then a confirmation, then the
// block sent to the web service. Runs on the user-interface thread with the
// dialogs modal, so the client's other windows keep working meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace client::shell {

inline constexpr int kTemplateProgramConfirm = 166;
inline constexpr int kTemplateProgramHistory = 167;
// History times from here on are not real (4 August 2100).
inline constexpr std::int64_t kHistoryTimeEnd = 4121193600;

// One row of the history list.
struct ProgramRow {
  std::wstring title;
  std::wstring fileName;  // the path after its last folder separator
  std::wstring date;      // the local date, "%b. %d, %Y"
  std::wstring path;
  std::int64_t time = 0;
};

// The rows of the history file's lines: lines without a real time (0 up to
// kHistoryTimeEnd) or without a path are left out; the rest in the order of
// their local day, and within a day by title, later in the alphabet first
// (letter case ignored).
std::vector<ProgramRow> ProgramHistoryRows(const std::vector<std::wstring>& lines);

// A response field as the parent is shown it: from its first blank on (the
// blank included), or whole when it has none.
std::wstring BlockRefusalText(const std::wstring& responseField);

// The name shown for an executable file: the Name of the desktop entry that
// starts it, else its file name.
std::wstring ProgramTitleOf(const std::filesystem::path& file);

struct ProgramPickerHost {
  std::function<bool()> isLoggedIn;
  std::function<std::vector<std::wstring>()> historyLines;
  // The block at the web service: its status (0 taken) and the reply.
  std::function<int(const std::wstring& program, const std::wstring& title, std::wstring& reply)> addBlockedProgram;
  // After a block: the member's settings fetched again.
  std::function<void()> autoLogin;
  std::function<std::optional<std::filesystem::path>()> chooseFile;
  std::function<int(const std::wstring& text, unsigned flags)> messageBox;
};
ProgramPickerHost InstalledProgramPickerHost();

class CProgramPicker {
 public:
  explicit CProgramPicker(ProgramPickerHost host) : m_host(std::move(host)) {}

  // Leads the parent through the choice and sends the block.
  void Run();

  // The history list: 1 a row chosen (its name and title given back), 2
  // browse for a file instead, 0 cancelled.
  int ChooseFromHistory(std::wstring& name, std::wstring& title);
  // 1 when a file was chosen.
  int ChooseProgramFile(std::wstring& name, std::wstring& title);
  bool Confirm(const std::wstring& name, const std::wstring& title);
  // Sends the block and tells the parent a refusal.
  void SendBlock(const std::wstring& name, const std::wstring& title);

 private:
  void ShowNotLoggedIn();

  ProgramPickerHost m_host;
};

}  // namespace client::shell
