// The parent's administrator name and password, asked before a protected
// action on this computer. The dialog only asks: its caller has the core
// compare the answer (client/settings/admin_authorization.h) and asks again
// with the retry line shown, which reads the same whatever was wrong.
#pragma once

#include <string>

namespace client::shell {

inline constexpr int kTemplateAdminAuthorize = 162;
// Each text is cut to this many characters.
inline constexpr std::size_t kAdminTextMax = 50;

class AdminUserAuthorizeDlg {
 public:
  // Runs the dialog modally (IDOK or IDCANCEL; IDCANCEL without a display)
  // and fills both texts from its controls whatever the answer. `retry`
  // shows the red line that the last attempt failed.
  int Prompt(std::wstring& user, std::wstring& password, bool retry);
};

// The settings' credentials question (SessionHooks::askAdminCredentials):
// true when the parent pressed OK. User-interface thread.
bool AskAdminCredentials(std::wstring& user, std::wstring& password, bool retry);

}  // namespace client::shell
