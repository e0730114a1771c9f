// The URL part of a profile, behind a narrow seam: the full URL decision
// (categories, video and search rules) plugs in through SetUrlPolicyFactory.
// Until it does, OverrideUrlPolicy decides by the parent's overrides alone.
// Either way the URL part is built first, because it refreshes global.prefs
// and user.prefs, which the later parts read.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/settings/override_files.h"
#include "client/settings/page_categories.h"
#include "client/settings/video_page_checks.h"
#include "common/fieldtext/prefs_text.h"

namespace client::settings {

// Result codes of a URL check.
enum UrlCheckResult {
  LWB_Allow = 0,
  LWB_Allow_Override = 1,
  LWB_Allow_OverrideGlobal = 2,
  LWB_Block_Category = 3,
  LWB_Block_Uncategorized = 4,
  LWB_Block_ImageSearch = 5,
  LWB_Block_Override = 6,
  LWB_Block_OverrideGlobal = 7,
  LWB_Block_SignUp = 8,
  LWB_Block_NotLoggedIn = 9,
  LWB_Block_YouTube = 10,
  LWB_Block_Video = 11,
};

class UrlPolicy {
 public:
  virtual ~UrlPolicy() = default;
  // `videoPages`: the video-site pages looked up for this URL before the
  // session lock was taken; the decision reads them and fetches nothing.
  // `categories`: with it, the pages' categories come from there or from
  // the cache, and a page found in neither is wanted (page_categories.h);
  // without it, the decision asks the server itself.
  virtual int CheckSite(const std::wstring& url, std::wstring& extra, const VideoPageChecks& videoPages,
                        PageCategories* categories) = 0;
};

// `prefs` is null for the default profile.
using UrlPolicyFactory = std::function<std::unique_ptr<UrlPolicy>(const common::fieldtext::PrefsText* prefs)>;
void SetUrlPolicyFactory(UrlPolicyFactory factory);
std::unique_ptr<UrlPolicy> MakeUrlPolicy(const common::fieldtext::PrefsText* prefs);

// Decides by the override lists: a host matches a pattern that equals it or
// that it ends with after a dot. The default profile answers
// LWB_Block_NotLoggedIn to every URL, so the session asks the user's profile.
class OverrideUrlPolicy : public UrlPolicy {
 public:
  explicit OverrideUrlPolicy(const common::fieldtext::PrefsText* prefs);
  int CheckSite(const std::wstring& url, std::wstring& extra, const VideoPageChecks& videoPages,
                PageCategories* categories) override;

 private:
  bool m_hasUser = false;
  std::wstring m_user = L"*";
  SitePatternTexts m_globalAllow, m_allow, m_deny;
};

// The host of a URL text, in lower case ("http://A.b/x" -> "a.b").
std::wstring UrlHost(const std::wstring& url);

}  // namespace client::settings
