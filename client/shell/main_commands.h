// The main window's commands (sent by the tray menu) and the pure rules of
// the ones that keep a count or build an address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace client::shell {

inline constexpr UINT kCmdShowSplash = 32771;
inline constexpr UINT kCmdLogin = 32772;
inline constexpr UINT kCmdLogout = 32776;
inline constexpr UINT kCmdLogoutAndForget = 32835;
inline constexpr UINT kCmdCommsWizard = 32795;
inline constexpr UINT kCmdDumpCategoryCache = 32796;
inline constexpr UINT kCmdClearCategoryCache = 32797;
inline constexpr UINT kCmdDiagnostics = 32801;
inline constexpr UINT kCmdLogViewer = 32802;
inline constexpr UINT kCmdFixToolbar = 32803;
inline constexpr UINT kCmdClockBox = 32804;
inline constexpr UINT kCmdEnableFiltering = 32806;
inline constexpr UINT kCmdBlockSite = 32808;
inline constexpr UINT kCmdBlockKeyword = 32809;
inline constexpr UINT kCmdBlockProgram = 32810;
inline constexpr UINT kCmdExit = 32811;
inline constexpr UINT kCmdNothing1 = 32812;
inline constexpr UINT kCmdNothing2 = 32824;
inline constexpr UINT kCmdDumpProtocols = 32814;
inline constexpr UINT kCmdTimeExtend = 32815;
inline constexpr UINT kCmdTimeRemaining = 32816;
inline constexpr UINT kCmdPortalSupport = 32817;
inline constexpr UINT kCmdPortalFaq = 32818;
inline constexpr UINT kCmdCheckUpdates = 32819;
inline constexpr UINT kCmdPortalRemote = 32820;
inline constexpr UINT kCmdPortalTestSite = 32821;
inline constexpr UINT kCmdPortalSuggestions = 32822;
inline constexpr UINT kCmdPortalHome = 32823;
inline constexpr UINT kCmdPingSocketFilters = 32826;
inline constexpr UINT kCmdShowPopProxy = 32828;
inline constexpr UINT kCmdDisableFiltering = 32831;
inline constexpr UINT kCmdToggleRoaming = 32834;
inline constexpr UINT kCmdTesting = 32838;
inline constexpr UINT kCmdForcedReport = 32841;
inline constexpr UINT kCmdTestBalloons = 32849;

// Window messages the main window takes besides commands.
inline constexpr UINT kMsgQuit = 1035;
inline constexpr UINT kMsgStartLogin = 1124;

// The portal page of a portal command ("support", "faq", ...); empty for
// any other command.
std::wstring_view PortalPageOf(UINT command);
// "http://%s/toolbar.php?i=%s&v=%.1f&p=%s&lang=%s" with the web service's
// host, the product id, the version, the page and the locale (the id and
// the locale percent-encoded), cut to 1023 characters.
std::wstring PortalPageUrl(std::wstring_view host, std::wstring_view productId, float version, std::wstring_view page,
                           std::wstring_view locale);

// The forced summary report's daily limit: the count after this request
// and whether the report may run.
struct ForcedReportTurn {
  std::uint32_t count = 0;
  bool allowed = false;
};
inline constexpr std::uint32_t kForcedReportWindowSeconds = 86400;
inline constexpr std::uint32_t kForcedReportsPerWindow = 10;
// More than a day (unsigned difference) since `last`: the count restarts at
// 1 and the report runs; otherwise the count grows and the report runs
// while it is at most 10.
ForcedReportTurn NextForcedReport(std::uint32_t last, std::uint32_t count, std::uint32_t now);

// The six test balloons: their texts and icon values.
struct TestBalloon {
  const wchar_t* text;
  int icon;
};
inline constexpr TestBalloon kTestBalloons[] = {
    {L"Test balloon tip: NIIF_NONE", 0},    {L"Test balloon tip: NIIF_INFO", 1},
    {L"Test balloon tip: NIIF_WARNING", 2}, {L"Test balloon tip: NIIF_ERROR", 3},
    {L"Test balloon tip: NIIF_USER", 4},    {L"Test balloon tip: INVALID NIIF", -1},
};
inline constexpr int kTestBalloonIntervalMs = 5000;

}  // namespace client::shell
