// The client's own pages and where its HTML view may go: the addresses of
// the pages of the resource bundle, the start page's query, the decision
// for every navigation the view would make (the "bkwh://" links that leave
// the client for the desktop's browser, the bundle's pages and the
// product's own hosts), and the self-submitting form that posts a form body
// (WebKit has no call that navigates with post data).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client::shell {

// HTML resources of the bundle.
inline constexpr int kPageStart = 188;
inline constexpr int kPageStartEndOfLife = 954;
inline constexpr int kPageAdminWizard = 276;

// "res://" + the module's full path + "/" + the page number, then "?" and
// the query when there is one.
std::wstring PageAddress(const std::filesystem::path& modulePath, int page, std::wstring_view query = {});

struct StartPageFacts {
  std::wstring locale;
  std::wstring culture;
  std::uint32_t affId = 0;
  float version = 0;
  std::uint32_t pliantPkgId = 0;
  std::int32_t endOfLife = 0;
};
// "loc=%s&culture=%s&affid=%d&version=%.1f&pliant_pkg_id=%d&eol=%d", the
// texts percent-encoded as UTF-8.
std::wstring StartPageQuery(const StartPageFacts& facts);
// The start page (954 when the end-of-life marker is 1, else 188) with its
// query.
std::wstring StartPageAddress(const std::filesystem::path& modulePath, const StartPageFacts& facts);

// Every unit that is not an unreserved character (letters, digits, "-._~")
// as the "%XX" groups of its UTF-8 bytes.
std::wstring PercentEncodeUtf8(std::wstring_view text);

// Where the view may go.
struct NavigationScope {
  // The bundle's module name ("ksdloc_en-US"); its pages may be shown.
  std::string bundleModule;
  // The product's own hosts (the web service, the secure console); any
  // case.
  std::vector<std::wstring> hosts;
};

enum class NavigationAction {
  Proceed,
  // Cancelled, and `target` opened with the desktop's browser.
  OpenOutside,
  Cancel,
};

struct NavigationDecision {
  NavigationAction action = NavigationAction::Cancel;
  std::wstring target;
};

// A "bkwh://" link (scheme in any case) becomes, with every "bkwh://" in it
// (exact case) replaced by "http://", an address for the desktop's browser
// when it is then an http or https address; otherwise it opens nothing. The
// bundle's own pages, the blank page of a posted form and http or https
// addresses of the product's hosts proceed; anything else is cancelled.
NavigationDecision DecideNavigation(std::wstring_view url, const NavigationScope& scope);

using FormFields = std::vector<std::pair<std::wstring, std::wstring>>;
// A page that posts `fields` to `action` as soon as it loads
// (application/x-www-form-urlencoded, UTF-8): names and values are escaped
// for the markup, so no value can change the form.
std::string SelfPostingForm(std::wstring_view action, const FormFields& fields);

}  // namespace client::shell
