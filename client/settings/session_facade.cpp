#include "client/settings/session_facade.h"

#include <cwctype>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/settings/disablement.h"
#include "client/settings/override_files.h"
#include "client/settings/session_login.h"
#include "client/settings/usage_log_hooks.h"
#include "client/settings/user_session.h"
#include "client/settings/user_filter_settings.h"
#include "client/settings/prefs_file_reader.h"

namespace client::settings {
namespace {

// Every note is titled with the product's name, as the windows' notes are.
std::wstring NoteTitle() { return server::GetProductName(nullptr); }

// Holds the session lock for a question to a settings instance, whether or
// not anyone is logged in.
class SettingsLock {
 public:
  SettingsLock() { EnterSessionLock(); }
  ~SettingsLock() { LeaveSessionLock(); }
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
};

template <typename T, typename F>
T FromSession(T neutral, F read) {
  SessionLock lock;
  const auto session = lock.Acquire();
  return session ? read(*session) : neutral;
}

template <typename T, typename F>
T FromCurrentSettings(T neutral, F read) {
  SettingsLock lock;
  UserFilterSettings* settings = GetCurrentFilterSettings();
  return settings ? read(*settings) : neutral;
}

// Asks the default profile; an undecided answer (2) becomes a block unless a
// logged-in user's profile decides it.
int AskDefaultThenUser(const std::function<int(UserFilterSettings&)>& ask) {
  int r = 2;
  {
    SettingsLock lock;
    if (UserFilterSettings* settings = GetDefaultFilterSettings()) r = ask(*settings);
  }
  if (r != 2) return r;
  r = 0;
  if (Session_EnsureLoggedIn() && Session_IsLoggedIn()) {
    SessionLock lock;
    if (lock.Acquire()) {
      if (UserFilterSettings* settings = GetCurrentFilterSettings()) r = ask(*settings);
    }
  }
  return r;
}

// A change made on the spot for the logged-in member (a blocked site or word,
// an allowed site): her credentials are read under the lock, the web service
// is asked with no lock held, so a slow or silent service keeps no other
// question waiting, and once it has taken the change her rules are fetched
// again, so that it applies from her next request. The rules are fetched only
// while the session the change was made for is still the current one: after
// a logout nobody is logged in again, and another member's rules stay as
// they are. False when nobody is logged in or the service refused.
bool SendForLoggedInMember(const std::function<bool(const std::wstring& user, const std::wstring& password)>& send) {
  std::weak_ptr<CUserSession> madeFor;
  std::wstring user, password;
  {
    SessionLock lock;
    const std::shared_ptr<CUserSession> session = lock.Acquire();
    if (!session || !session->IsValid()) return false;
    madeFor = session;
    user = session->GetUserName();
    password = session->GetPassword();
  }
  if (!send(user, password)) return false;
  bool sameSession = false;
  {
    SessionLock lock;
    const std::shared_ptr<CUserSession> current = lock.Acquire();
    sameSession = current != nullptr && !madeFor.owner_before(current) && !current.owner_before(madeFor);
  }
  // The reload takes the lock itself and may show the login's windows, so
  // it runs with the lock left.
  if (sameSession) Session_AutoLogin();
  return true;
}

}  // namespace

void Session_EnableFiltering() { CDisablement().Enable(); }

bool Session_IsLoggedIn() { return Session_IsValid(); }
bool Session_IsFilteringDisabled() { return HookFilteringDisabled(); }

std::wstring Session_GetUserName() {
  return FromSession<std::wstring>(L"*", [](CUserSession& s) { return s.GetUserName(); });
}

std::wstring Session_GetShortUserName(std::size_t maxLength) {
  std::wstring name = Session_GetUserName();
  if (name.size() > maxLength && maxLength >= 3) name = name.substr(0, maxLength - 3) + L"...";
  return name;
}

std::wstring Session_GetPassword() {
  return FromSession<std::wstring>(L"", [](CUserSession& s) { return s.GetPassword(); });
}
bool Session_IsAdminLoggedIn() { return FromSession(false, [](CUserSession& s) { return s.IsAdminUser(); }); }
std::wstring Session_GetAgencyServer() {
  if (!Session_EnsureLoggedIn()) return L"0.0.0.0";
  return FromSession<std::wstring>(L"0.0.0.0", [](CUserSession& s) { return s.GetAgencyServer(); });
}

int Session_GetAgencyPort() {
  if (!Session_EnsureLoggedIn()) return 0;
  return FromSession(0, [](CUserSession& s) { return s.GetAgencyPort(); });
}

bool Session_UseAgencyBackup() {
  return FromSession(false, [](CUserSession& s) { return s.UseNextAgencyBackup(); });
}

bool Session_ShouldCategorizeSSL() {
  return FromSession(true, [](CUserSession& s) { return s.GetCategorizeSSL(); });
}
std::wstring Session_ShouldFilterYouTubeRacy() {
  return FromSession<std::wstring>(L"Y", [](CUserSession& s) { return s.GetFilterYouTubeRacy(); });
}
bool Session_IsLogViewAllowed() { return FromSession(false, [](CUserSession& s) { return s.GetLogViewAllow(); }); }
bool Session_IsPopupBlockerOn() { return FromSession(true, [](CUserSession& s) { return s.GetPopupBlocker(); }); }

void Session_MarkActivity() {
  SessionLock lock;
  if (const auto session = lock.Acquire()) session->MarkActivity();
}

std::wstring Session_GetEmailClientList() {
  return FromCurrentSettings<std::wstring>(L"", [](UserFilterSettings& s) { return s.GetEmailClientList(); });
}
std::wstring Session_GetBadWordList() {
  return FromCurrentSettings<std::wstring>(L"", [](UserFilterSettings& s) { return s.GetBadWordList(); });
}
std::wstring Session_GetPrivacyDataList() {
  return FromCurrentSettings<std::wstring>(L"", [](UserFilterSettings& s) { return s.GetPrivacyDataList(); });
}
bool Session_IsBadWord(const std::wstring& word) {
  return FromCurrentSettings(false, [&](UserFilterSettings& s) { return s.IsBadWord(word); });
}
bool Session_ShouldLogSearchTerms() {
  return FromCurrentSettings(true, [](UserFilterSettings& s) { return s.SearchTerms().ShouldLogSearchTerms(); });
}
bool Session_IsSafeSearchOn() {
  return FromCurrentSettings(false, [](UserFilterSettings& s) { return s.SearchTerms().IsSafeSearchOn(); });
}
std::vector<SearchTermCriterion> Session_GetSearchTermCriteria() {
  return FromCurrentSettings<std::vector<SearchTermCriterion>>(
      {}, [](UserFilterSettings& s) { return s.SearchTerms().Criteria(); });
}
bool Session_IsVideoFilteringActive() {
  return Session_IsLoggedIn() && FromCurrentSettings(false, [](UserFilterSettings& s) { return s.Video().IsReady(); });
}
bool Session_ShouldLogVideo() {
  return FromCurrentSettings(false, [](UserFilterSettings& s) { return s.Video().ShouldLogVideo(); });
}
int Session_MatchVideoUrl(const VisitedUrl& url, std::uint64_t& mask, std::wstring& title,
                          const VideoCategorizer& categorize) {
  // Asked for every page: whether the profile filters videos and its
  // patterns' verdict under one hold of the lock.
  SettingsLock lock;
  if (!Session_IsLoggedIn()) return kVideoAllowed;
  UserFilterSettings* settings = GetCurrentFilterSettings();
  if (settings == nullptr || !settings->Video().IsReady()) return kVideoAllowed;
  return settings->Video().MatchUrl(url, mask, title, categorize);
}
bool Session_MatchKeyword(const std::wstring& text) {
  return FromCurrentSettings(false, [&](UserFilterSettings& s) { return s.MatchKeyword(text); });
}
bool Session_AddBlockSite(const std::wstring& url, bool global) {
  return SendForLoggedInMember([&](const std::wstring& user, const std::wstring& password) {
    return SendBlockSiteOverride(user, password, url, global);
  });
}
bool Session_AddBlockWord(const std::wstring& word, bool global) {
  return SendForLoggedInMember([&](const std::wstring& user, const std::wstring& password) {
    return SendBlockKeyword(user, password, word, global);
  });
}
bool Session_AddAllowSite(const std::wstring& url, const std::wstring& adminUser, const std::wstring& adminPassword,
                          bool global) {
  return SendForLoggedInMember([&](const std::wstring& user, const std::wstring& password) {
    return SendAllowSiteOverride(user, password, url, adminUser, adminPassword, global);
  });
}
std::wstring Session_GetPacketRules() {
  return FromCurrentSettings<std::wstring>(L"0 ", [](UserFilterSettings& s) { return s.GetPacketRules(); });
}
std::wstring Session_GetPacketWatchList() {
  return FromCurrentSettings<std::wstring>(L"0 ", [](UserFilterSettings& s) { return s.GetPacketWatchList(); });
}

void Session_CheckAlert(const std::wstring& site, std::uint32_t maskLow, std::uint32_t maskHigh) {
  const std::uint64_t mask = (static_cast<std::uint64_t>(maskHigh) << 32) | maskLow;
  // Most visits count towards no alert: the member's name is read only for
  // one that does.
  SettingsLock lock;
  UserFilterSettings* settings = GetCurrentFilterSettings();
  if (settings == nullptr || !settings->AlertCounts(mask)) return;
  settings->CheckAlert(Session_GetUserName(), site, mask);
}

bool Session_WithUsageLogSettings(const std::function<void(UsageLogSettings&)>& use) {
  SettingsLock lock;
  UserFilterSettings* settings = GetCurrentFilterSettings();
  if (settings == nullptr) return false;
  use(settings->UsageLog());
  return true;
}

bool Session_IsUsageLoggingOn() {
  return FromCurrentSettings(true, [](UserFilterSettings& s) { return s.UsageLog().LoggingOn(); });
}

namespace {

// A decision needs at most two pages categorised (a video pattern's show and
// the page itself), one per round; a round more finds both cached.
constexpr int kCategoryRounds = 3;

// One round of the decision: the default profile and, when it sends the
// question on, the member's, each under the session lock. `loginAllowed`:
// a login on demand may be started (only in the first round).
int DecideOnce(const std::wstring& url, std::wstring& extra, const VideoPageChecks& videoPages,
               PageCategories* categories, bool loginAllowed) {
  int r = LWB_Block_NotLoggedIn;
  {
    // Every page a filter sees comes here. While a member is logged in the
    // whole question (activity mark, default profile, member's profile) is
    // asked under one hold of the session lock rather than five; only
    // starting a session, which needs the lock on another thread, is left
    // to the road below.
    SettingsLock lock;
    Session_MarkActivity();
    if (UserFilterSettings* settings = GetDefaultFilterSettings()) {
      r = settings->CheckSite(url, extra, videoPages, categories);
    }
    if (r != LWB_Block_NotLoggedIn) return r;
    if (!CDisablement::IsDisabled() && !HookFilteringDisabled() && Session_Exists()) {
      if (!Session_IsLoggedIn()) return r;
      SessionLock user;
      if (user.Acquire()) {
        if (UserFilterSettings* settings = GetCurrentFilterSettings()) {
          r = settings->CheckSite(url, extra, videoPages, categories);
        }
      }
      return r;
    }
  }
  if (loginAllowed && Session_EnsureLoggedIn() && Session_IsLoggedIn()) {
    SessionLock lock;
    if (lock.Acquire()) {
      if (UserFilterSettings* settings = GetCurrentFilterSettings()) {
        r = settings->CheckSite(url, extra, videoPages, categories);
      }
    }
  }
  return r;
}

}  // namespace

int Session_CheckSite(const std::wstring& url, std::wstring& extra, const VideoPageLookUp& lookUp,
                      const PageCategorizer& categorize) {
  if (HookFilteringDisabled()) return LWB_Allow;
  // Before any lock: the look-up waits on the network, and every other
  // session question would wait behind it. Both decisions below (the
  // default profile's and, after a login on demand, the user's) read it.
  const VideoPageChecks videoPages = lookUp ? lookUp(url) : VideoPageChecks();
  if (!categorize) return DecideOnce(url, extra, videoPages, nullptr, true);
  PageCategories categories;
  int r = LWB_Block_Uncategorized;
  for (int round = 0; round < kCategoryRounds; ++round) {
    std::wstring roundExtra = extra;
    r = DecideOnce(url, roundExtra, videoPages, &categories, round == 0);
    if (!categories.Provisional()) {
      extra = std::move(roundExtra);
      return r;
    }
    // No lock is held here: the server may take its time, and every other
    // question of the member is answered meanwhile.
    for (std::wstring& page : categories.TakeWanted()) {
      const std::optional<std::uint64_t> mask = categorize(page);
      categories.Add(std::move(page), mask);
    }
  }
  return LWB_Block_Uncategorized;
}

bool Session_CheckProgram(const std::wstring& program, const std::wstring& description) {
  if (HookFilteringDisabled()) return false;
  Session_MarkActivity();
  std::wstring displayName;
  const int r = AskDefaultThenUser([&](UserFilterSettings& s) { return s.CheckProgram(program, displayName); });
  const bool blocked = r != 1;
  if (blocked) {
    HookShowNote(NoteTitle(), L"Kinshield blocked " + (displayName.empty() ? description : displayName) +
                                 L" from using the Internet.");
  }
  HookLogProgram(program, description, blocked);
  return blocked;
}

bool Session_CheckProtocol(const std::wstring& text) {
  // Disabled filtering allows everything, protocols included.
  if (HookFilteringDisabled()) return false;
  const int number = DecimalValue(text);
  Session_MarkActivity();
  std::wstring name;
  const int r = AskDefaultThenUser([&](UserFilterSettings& s) { return s.CheckProtocol(number, name); });
  const bool blocked = r != 1;
  if (blocked) HookShowNote(NoteTitle(), L"Kinshield blocked " + name + L" from using the Internet.");
  HookLogProtocol(name, blocked);
  return blocked;
}

bool Session_GetEmailControlState() {
  if (HookFilteringDisabled()) return false;
  Session_MarkActivity();
  return AskDefaultThenUser([](UserFilterSettings& s) { return s.GetEmailControlState(); }) != 1;
}

bool Session_IsBlockedEmailAccount(const std::wstring& account) {
  if (HookFilteringDisabled()) return false;
  Session_MarkActivity();
  const int r = AskDefaultThenUser([&](UserFilterSettings& s) { return s.IsOwnEmailAccount(account); });
  if (r == 1) return false;
  HookShowNote(NoteTitle(), L"Kinshield blocked mail for the account " + account + L".");
  return true;
}

bool Session_CheckEmailCorrespondent(const std::wstring& addressText, bool inbound) {
  if (HookFilteringDisabled()) return false;
  Session_MarkActivity();
  const int r = AskDefaultThenUser([&](UserFilterSettings& s) { return s.IsAllowedCorrespondent(addressText); });
  const bool blocked = r != 1;
  if (blocked) HookShowNote(NoteTitle(), L"Kinshield blocked a message to or from a sender the parent has not approved.");
  HookLogEmailCorrespondent(ExtractEmailAddress(addressText), inbound, blocked);
  return blocked;
}

std::wstring ExtractEmailAddress(const std::wstring& text) {
  if (!text.empty() && text.back() == L'>') {
    const std::size_t open = text.rfind(L'<');
    if (open != std::wstring::npos) return text.substr(open + 1, text.size() - open - 2);
  }
  return L"UNKNOWN";
}

}  // namespace client::settings
