// The filter as a whole: construction and end, the refresh of the user's
// lists, the setters, and the texts of the redirect answers.
#include "core/service/filter/filter.h"

#include <utility>

#include "common/text/conversions.h"
#include "core/service/client/client_settings.h"
#include "core/service/filter/filter_log.h"
#include "core/service/helpers/core_settings.h"

namespace core::service {
namespace {

constexpr std::string_view kLoginPagePath = "/browserlogin.php";

std::string_view DeniedPagePath(int clientKind) {
  switch (clientKind) {
    case ClientKind_Lookward:
      return "/60.php";
    case ClientKind_Zelvimax:
      return "/Zelvi/denied.php";
    case ClientKind_Wagerlock:
      return "/denied.php";
    case ClientKind_Ksd:
    default:
      return "/ksd.php";
  }
}

// The setters' texts may come with the terminator of the request that
// carried them.
std::string_view DropTrailingNul(std::string_view text) {
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

}  // namespace

CFilter::CFilter(std::wstring_view userSid) : CFilter(userSid, FilterParts{}) {}

CFilter::CFilter(std::wstring_view userSid, FilterParts parts)
    : userSid_(userSid),
      settings_(parts.settings ? std::move(*parts.settings) : FilterSettings::FromSystem()),
      deniedBaseUrl_("http://" + settings_.deniedHost),
      client_(parts.client ? std::move(parts.client) : std::make_unique<CMyClientInterface>(userSid)),
      sites_(parts.sites ? std::move(parts.sites) : std::make_unique<SSLSiteIdentity>()),
      mailProxy_(std::move(parts.mailProxy)),
      connections_(std::move(parts.connections)),
      lists_(std::make_shared<const FilterLists>()),
      texts_(std::make_shared<const Texts>()) {}

CFilter::~CFilter() {
  if (!Feature(FilterFeature_MailProxy) && mailProxy_) mailProxy_->ShutdownAllSockets();
  // Queued questions are dropped and the one in progress is cancelled, so a
  // client that does not answer cannot hold the service's stop.
  client_->Stop();
  sites_->ClearCache();
}

bool CFilter::StartClient() { return client_->Start(); }

ConnectionRecordPtr CFilter::Decided(const ConnectionRecordPtr& record) {
  return record ? record : std::make_shared<CConnectionRecord>();
}

// ---- lists -------------------------------------------------------------------

std::shared_ptr<const FilterLists> CFilter::Lists() const {
  std::lock_guard guard(publishLock_);
  return lists_;
}

bool CFilter::RefreshUserData() {
  // A refresh would reset the client state that the waiting login is about
  // to change.
  if (loginPromptsWaiting_.load() > 0) return false;
  std::lock_guard refreshing(refreshLock_);
  DecisionLogScope logScope;
  FilterLog(L"Refreshing user data");
  refreshed_.store(true);

  auto next = std::make_shared<FilterLists>(*Lists());
  ++next->generation;
  if (!packetListsLoaded_.exchange(true)) {
    FetchPacketRuleList("packetrules", next->packetRules);
    FetchPacketRuleList("packetwatch", next->packetWatch);
  }
  if (!Feature(FilterFeature_KeywordLists)) FetchKeywordLists(*next);
  FetchSearchTerms(*next);
  {
    std::lock_guard guard(publishLock_);
    lists_ = std::move(next);
  }

  if (!Feature(FilterFeature_MailProxy) && mailProxy_) {
    mailProxy_->ShutdownAllSockets();
    if (client_->IsEmailFilteringOn()) mailProxy_->InitializeProxy(*client_);
  }
  // The next decision asks the client again.
  client_->SetClientState(ClientState_Unknown);
  if (connections_) connections_->RemoveWhitelisted();
  return true;
}

void CFilter::RefreshIfNeverRefreshed() {
  if (refreshed_.load()) return;
  if (firstRefreshClaimed_.exchange(true)) return;
  // Refused while a login prompt waits: the next decision tries again.
  if (!RefreshUserData()) firstRefreshClaimed_.store(false);
}

// ---- setters and texts -------------------------------------------------------------

void CFilter::SetRedirectUrl(std::string_view url) { StoreText(&Texts::deniedPageUrl, DropTrailingNul(url)); }

void CFilter::SetLocale(std::string_view locale) { StoreText(&Texts::locale, DropTrailingNul(locale)); }

void CFilter::SetAffID(std::string_view affId) { StoreText(&Texts::affId, DropTrailingNul(affId)); }

std::shared_ptr<const CFilter::Texts> CFilter::CurrentTexts() const {
  std::lock_guard guard(publishLock_);
  return texts_;
}

void CFilter::StoreText(TextField field, std::string_view value) {
  std::lock_guard guard(publishLock_);
  auto next = std::make_shared<Texts>(*texts_);
  (*next).*field = std::string(value);
  texts_ = std::move(next);
}

std::string CFilter::Text(TextField field) {
  const std::shared_ptr<const Texts> current = CurrentTexts();
  if (!((*current).*field).empty()) return (*current).*field;
  // Worked out unlocked (registry, client folder); a setter that came in
  // meanwhile wins.
  std::string value = ComputeText(field);
  if (value.empty()) return value;
  std::lock_guard guard(publishLock_);
  if (((*texts_).*field).empty()) {
    auto next = std::make_shared<Texts>(*texts_);
    (*next).*field = value;
    texts_ = std::move(next);
  }
  return (*texts_).*field;
}

std::string CFilter::ComputeText(TextField field) {
  if (field == &Texts::deniedPageUrl) return deniedBaseUrl_ + std::string(DeniedPagePath(client_->GetClientKind()));
  if (field == &Texts::loginPageUrl) return deniedBaseUrl_ + std::string(kLoginPagePath);
  if (field == &Texts::locale) return common::text::WideToUtf8(ReadLocaleSetting());
  if (field == &Texts::brand) return common::text::WideToUtf8(GetBrandSetting());
  return std::to_string(ReadAffIDSetting());
}

std::string CFilter::DeniedPageUrl() { return Text(&Texts::deniedPageUrl); }
std::string CFilter::LoginPageUrl() { return Text(&Texts::loginPageUrl); }
std::string CFilter::Locale() { return Text(&Texts::locale); }
// Kept once read, also when empty: an empty brand is the normal case, and
// reading it again for every denied page would cost a registry read each.
std::string CFilter::Brand() {
  const std::shared_ptr<const Texts> current = CurrentTexts();
  if (current->brandRead) return current->brand;
  std::string brand = ComputeText(&Texts::brand);
  std::lock_guard guard(publishLock_);
  if (!texts_->brandRead) {
    auto next = std::make_shared<Texts>(*texts_);
    next->brand = std::move(brand);
    next->brandRead = true;
    texts_ = std::move(next);
  }
  return texts_->brand;
}
std::string CFilter::AffID() { return Text(&Texts::affId); }

}  // namespace core::service
