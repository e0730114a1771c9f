// More computer time for the logged-in member, given by the parent on this
// computer: the parent's password and a duration go to the web service,
// which extends the member's time bank; the member's local bank follows the
// service's answer only while the same member is still logged in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace client::shell {

inline constexpr int kTemplateTimeExtend = 171;

// What the dialog reaches outside itself; InstalledTimeExtendHost gives the
// session's and the web service's.
struct TimeExtendHost {
  // The logged-in member's name; empty when nobody is logged in.
  std::function<std::wstring()> loggedInUser;
  // The parent's name, the name field's first value: the installation's
  // "AdminUser", else the one the last login reply gave ("LastAdminUser").
  std::function<std::wstring()> adminUserSetting;
  // Accounts the time used so far to the member's bank.
  std::function<void()> accountTimeUsage;
  // Asks the web service; answers its status (0 success) and the member's
  // remaining seconds. May be run off the user-interface thread.
  std::function<int(const std::wstring& user, const std::wstring& adminUser, const std::wstring& adminPassword,
                    std::int32_t seconds, std::int32_t& remaining)>
      extend;
  std::function<void(std::uint32_t seconds)> setTimeBank;
  std::function<void()> resetTimeWarnings;
  // Posts the note of the time remaining.
  std::function<void(std::uint32_t seconds)> showTimeRemaining;
  // AppMessageBox.
  std::function<int(const std::wstring& text, unsigned flags)> messageBox;
};
TimeExtendHost InstalledTimeExtendHost();

// The seconds of a duration list entry (300, 600, 900, 1800, 3600); any
// other index, none selected included, 300.
std::int32_t TimeExtendSeconds(int index);

class CTimeExtendDlg {
 public:
  // The dialog's member is whoever is logged in now.
  explicit CTimeExtendDlg(TimeExtendHost host);

  // Runs the dialog modally: IDOK after a successful extension, IDCANCEL
  // when cancelled (or without a display).
  int DoModal();

  // OK with the dialog's values: true when the extension succeeded (the
  // dialog then closes); false after the failure box (it stays open).
  bool OnOk(const std::wstring& adminUser, const std::wstring& adminPassword, int durationIndex);

  const std::wstring& UserName() const { return m_userName; }
  const std::wstring& AdminUser() const { return m_adminUser; }
  // The dialog's message (string 705 with the member's name).
  std::wstring Message() const;

 private:
  bool IsStillLoggedIn() const;

  TimeExtendHost m_host;
  std::wstring m_userName;
  std::wstring m_adminUser;
};

}  // namespace client::shell
