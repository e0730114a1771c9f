// Blocks a site or a word on the spot, for the logged-in member or (when
// the parent is logged in) for every member of the account, through the
// session's block requests.
#pragma once

#include <functional>
#include <string>

namespace client::shell {

inline constexpr int kTemplateBlockItem = 173;

struct BlockItemHost {
  // The logged-in member's name.
  std::function<std::wstring()> userName;
  // The session's block requests (`global`: every member of the account);
  // true when the service took the block. May be run off the
  // user-interface thread.
  std::function<bool(const std::wstring& site, bool global)> addBlockSite;
  std::function<bool(const std::wstring& word, bool global)> addBlockWord;
  // AppMessageBox.
  std::function<int(const std::wstring& text, unsigned flags)> messageBox;
};
BlockItemHost InstalledBlockItemHost();

// A name as the scope button shows it: longer than 30 characters, its
// first 27 and "...".
std::wstring ShortUserName(const std::wstring& name);

class CBlockItemDlg {
 public:
  enum Mode { Mode_Site = 0, Mode_Keyword = 1 };

  explicit CBlockItemDlg(BlockItemHost host) : m_host(std::move(host)) {}

  // Run the dialog modally in its mode; `scopeSwitch` lets the parent
  // choose every member. IDOK after a block, IDCANCEL when cancelled (or
  // without a display).
  int BlockSite(bool scopeSwitch);
  int BlockKeyword(bool scopeSwitch);

  // OK with the dialog's values: true when the block was taken (the dialog
  // closes); false after the failure box (it stays open).
  bool OnOk(int mode, const std::wstring& item, bool allUsers);

 private:
  int Run(int mode, bool scopeSwitch);

  BlockItemHost m_host;
};

}  // namespace client::shell
