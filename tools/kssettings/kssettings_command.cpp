#include "tools/kssettings/kssettings_command.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/settings/session_facade.h"
#include "client/settings/url_policy.h"
#include "client/settings/user_filter_settings.h"
#include "platform/text/codec.h"

namespace tools::kssettings {
namespace {

using namespace client::settings;

std::wstring Wide(const std::string& text) { return platform::text::Utf8ToWide(text); }

std::string Narrow(const std::wstring& text) {
  std::wstring shown;
  for (wchar_t c : text) {
    if (c == L'\u00FF') {
      shown += L" | ";
    } else if (c == L'\u00FD') {
      shown += L"#";
    } else {
      shown += c;
    }
  }
  return platform::text::WideToUtf8(shown);
}

std::string YesNo(const char* kind, bool yes) { return std::string(kind) + (yes ? "Y" : "N"); }

std::string Answer(const std::string& question) {
  const std::wstring q = Wide(question);
  if (q.rfind(L"AB:", 0) == 0) return YesNo("AB:", Session_CheckProgram(q.substr(3), L""));
  if (q.rfind(L"AF:", 0) == 0) return YesNo("AF:", Session_CheckProtocol(q.substr(3)));
  if (q == L"EM:?") return YesNo("EM:", Session_GetEmailControlState());
  if (q.rfind(L"EM:ACC,", 0) == 0) return YesNo("EM:", Session_IsBlockedEmailAccount(q.substr(7)));
  if (q.rfind(L"EM:MSG,", 0) == 0) return YesNo("EM:", Session_CheckEmailCorrespondent(q.substr(7), true));
  if (q == L"PX:fetchbadwords") return Narrow(Session_GetBadWordList());
  if (q == L"PX:fetchprivacydata") return Narrow(Session_GetPrivacyDataList());
  if (q == L"PX:packetrules") return Narrow(Session_GetPacketRules());
  std::wstring extra;
  return UrlReplyWord(Session_CheckSite(q, extra));
}

}  // namespace

std::string UrlReplyWord(int result) {
  static const char* const words[] = {"N allowx", "N ovr",   "N ovr",    "Y cat",     "Y nocat", "Y gimg",
                                      "Y ovr",    "Y govr",  "Y sgn",    "Y norapp",  "Y yt",    "Y video"};
  return result >= 0 && result <= 11 ? words[result] : "Y nocat";
}

int RunKsSettings(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2) {
    err << "usage: kssettings USER PASSWORD QUESTION...\n";
    return 2;
  }
  ResetDefaultFilterSettings();
  if (Session_Login(Wide(args[0]), Wide(args[1]), false) != 0) {
    err << "kssettings: " << args[0] << " could not log in\n";
    FreeFilterSettings();
    return 1;
  }
  out << "logged in as " << Narrow(Session_GetUserName()) << "\n";
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "time") {
      // The time allowance as the tray shows it, then the 30-second check.
      Session_RunTimeLimitCheck();
      if (!Session_IsLoggedIn()) {
        out << "  time is up; logged out\n";
      } else if (Session_HasTimeLimit()) {
        out << "  time left: " << Session_GetRemainingSeconds() << " s"
            << (Session_HasTimeBank() ? " (time bank)" : "") << "\n";
      } else {
        out << "  no time limit\n";
      }
      continue;
    }
    if (args[i].rfind("wait:", 0) == 0) {
      const int seconds = std::atoi(args[i].c_str() + 5);
      out << "  (" << seconds << " s pass)\n";
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      continue;
    }
    if (args[i] == "logout") {
      Session_Logout();
      out << "logged out; the default profile answers\n";
      continue;
    }
    out << "  " << args[i] << " -> " << Answer(args[i]) << "\n";
  }
  Session_Logout();
  FreeFilterSettings();
  return 0;
}

}  // namespace tools::kssettings
