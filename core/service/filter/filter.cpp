// The filter as a whole: construction and end, the decisions composed of
// its parts, the refresh of the user's lists, the setters, and the redirect
// answers with their texts.
#include "core/service/filter/filter.h"

#include <utility>

#include "common/text/conversions.h"
#include "core/service/client/client_settings.h"
#include "core/service/filter/filter_log.h"
#include "core/service/filter/redirect_answers.h"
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
    : m_userSid(userSid),
      m_settings(parts.settings ? std::move(*parts.settings) : FilterSettings::FromSystem()),
      m_deniedBaseUrl("http://" + m_settings.deniedHost),
      m_client(parts.client ? std::move(parts.client) : std::make_unique<CMyClientInterface>(userSid)),
      m_sites(parts.sites ? std::move(parts.sites) : std::make_unique<SSLSiteIdentity>()),
      m_mailProxy(std::move(parts.mailProxy)),
      m_connections(std::move(parts.connections)),
      m_lists(std::make_shared<const FilterLists>()),
      m_texts(std::make_shared<const Texts>()) {}

CFilter::~CFilter() {
  if (!FlagSet(FilterFeature_MailProxy) && m_mailProxy) m_mailProxy->ShutdownAllSockets();
  // Queued questions are dropped and the one in progress is cancelled, so a
  // client that does not answer cannot hold the service's stop.
  m_client->Stop();
  m_sites->ClearCache();
}

bool CFilter::StartClient() { return m_client->Start(); }

// ---- decisions -----------------------------------------------------------------

Decision<NetAction> CFilter::Connect(CConnectionRecord& record, bool outbound, DecisionRoad& road) {
  // (No co_await inside ?:, which GCC 12 gets wrong.)
  NetAction gate = NetAction_Continue;
  if (outbound) {
    gate = co_await m_loginGate.OnConnectOutbound(record, road);
  } else {
    gate = co_await m_loginGate.OnConnectInbound(record, road);
  }
  if (gate == NetAction_Continue) co_return co_await m_connectRules.ShouldBlockConnection(record, outbound, road);
  if (!outbound) co_return NetAction_Allow;
  FilterLog(L"CFilter::ConnectOutbound NetAction Continue");
  co_return gate;
}

NetAction CFilter::ConnectOutbound(CConnectionRecord& record) {
  const DecisionLogScope logScope;
  DecisionRoad road;
  return RunWaited(Connect(record, true, road));
}

NetAction CFilter::ConnectInbound(CConnectionRecord& record) {
  const DecisionLogScope logScope;
  DecisionRoad road;
  return RunWaited(Connect(record, false, road));
}

NetAction CFilter::ShouldRedirectConnection(CConnectionRecord& record) {
  const DecisionLogScope logScope;
  return m_connectRules.ShouldRedirectConnection(record);
}

NetAction CFilter::InspectOutbound(CConnectionRecord& record, const CStreamBuffer& data) {
  const DecisionLogScope logScope;
  DecisionRoad road;
  return RunWaited(m_requests.InspectOutbound(record, data, road));
}

NetAction CFilter::InspectInbound(CConnectionRecord& record, const CStreamBuffer& data) {
  const DecisionLogScope logScope;
  DecisionRoad road;
  return RunWaited(m_requests.InspectInbound(record, data, road));
}

NetAction CFilter::InspectTlsHello(CConnectionRecord& record, const CStreamBuffer& hello) {
  const DecisionLogScope logScope;
  DecisionRoad road;
  return RunWaited(m_requests.InspectTlsHello(record, hello, road));
}

bool CFilter::InboundNeedsEveryByte(const CConnectionRecord& record) const {
  return m_requests.InboundNeedsEveryByte(record);
}

// ---- lists -------------------------------------------------------------------

std::shared_ptr<const FilterLists> CFilter::Lists() const {
  std::lock_guard guard(m_publishLock);
  return m_lists;
}

bool CFilter::RefreshUserData() {
  // A refresh would reset the client state that the waiting login is about
  // to change.
  if (m_loginGate.LoginPromptWaiting()) return false;
  std::lock_guard refreshing(m_refreshLock);
  DecisionLogScope logScope;
  FilterLog(L"Refreshing user data");
  m_refreshed.store(true);

  auto next = std::make_shared<FilterLists>(*Lists());
  ++next->generation;
  if (!m_packetListsLoaded.exchange(true)) {
    m_packets.FetchList("packetrules", next->packetRules);
    m_packets.FetchList("packetwatch", next->packetWatch);
  }
  if (!FlagSet(FilterFeature_KeywordLists)) FetchKeywordLists(*next);
  FetchSearchTerms(*next);
  {
    std::lock_guard guard(m_publishLock);
    m_lists = std::move(next);
  }

  if (!FlagSet(FilterFeature_MailProxy) && m_mailProxy) {
    m_mailProxy->ShutdownAllSockets();
    if (m_client->IsEmailFilteringOn()) m_mailProxy->InitializeProxy(*m_client);
  }
  // The next decision asks the client again.
  m_client->SetClientState(ClientState_Unknown);
  if (m_connections) m_connections->RemoveWhitelisted();
  return true;
}

void CFilter::FetchKeywordLists(FilterLists& lists) {
  auto keywords = std::make_shared<CKeywordSearch>();
  keywords->FetchLists(*m_client);
  lists.keywords = std::move(keywords);
}

void CFilter::FetchSearchTerms(FilterLists& lists) {
  auto terms = std::make_shared<SearchTermList>();
  terms->Fetch(*m_client);
  lists.searchTerms = std::move(terms);
}

bool CFilter::RefreshIfNeverRefreshed(bool mayWait) {
  if (m_refreshed.load()) return true;
  if (!mayWait) return m_firstRefreshClaimed.load();
  if (m_firstRefreshClaimed.exchange(true)) return true;
  // Refused while a login prompt waits: the next decision tries again.
  if (!RefreshUserData()) m_firstRefreshClaimed.store(false);
  return true;
}

// ---- the redirect answers ---------------------------------------------------------

void CFilter::RedirectToDeniedPage(CConnectionRecord& record, std::string_view site, std::uint16_t port,
                                   std::string_view reason) {
  const std::string page = DeniedPageUrl();
  const std::string locale = Locale();
  const std::string brand = Brand();
  const std::string affId = AffID();
  const std::string answer = BuildDeniedPageAnswer({page, locale, brand, affId}, site, reason);
  record.SetRedirectStream(NetAction_Redirect, CR_WebRequest, answer, port, reason);
}

void CFilter::RedirectToLoginPage(CConnectionRecord& record, std::string_view site, std::uint16_t port) {
  const std::string page = LoginPageUrl();
  const std::string locale = Locale();
  const std::string brand = Brand();
  const std::string affId = AffID();
  const std::string answer = BuildLoginPageAnswer({page, locale, brand, affId}, site);
  record.SetRedirectStream(NetAction_Redirect, CR_WebRequest, answer, port, "");
}

void CFilter::RedirectToURL(CConnectionRecord& record, std::string_view url) {
  record.SetRedirectStream(NetAction_Redirect, CR_SafeSearch, BuildPlainRedirectAnswer(url), 0, "");
}

// ---- setters and texts -------------------------------------------------------------

void CFilter::SetRedirectUrl(std::string_view url) { StoreText(&Texts::deniedPageUrl, DropTrailingNul(url)); }

void CFilter::SetLocale(std::string_view locale) { StoreText(&Texts::locale, DropTrailingNul(locale)); }

void CFilter::SetAffID(std::string_view affId) { StoreText(&Texts::affId, DropTrailingNul(affId)); }

std::shared_ptr<const CFilter::Texts> CFilter::CurrentTexts() const {
  std::lock_guard guard(m_publishLock);
  return m_texts;
}

void CFilter::StoreText(TextField field, std::string_view value) {
  std::lock_guard guard(m_publishLock);
  auto next = std::make_shared<Texts>(*m_texts);
  (*next).*field = std::string(value);
  m_texts = std::move(next);
}

std::string CFilter::Text(TextField field) {
  const std::shared_ptr<const Texts> current = CurrentTexts();
  if (!((*current).*field).empty()) return (*current).*field;
  // Worked out unlocked (registry, client folder); a setter that came in
  // meanwhile wins.
  std::string value = ComputeText(field);
  if (value.empty()) return value;
  std::lock_guard guard(m_publishLock);
  if (((*m_texts).*field).empty()) {
    auto next = std::make_shared<Texts>(*m_texts);
    (*next).*field = value;
    m_texts = std::move(next);
  }
  return (*m_texts).*field;
}

std::string CFilter::ComputeText(TextField field) {
  if (field == &Texts::deniedPageUrl) return m_deniedBaseUrl + std::string(DeniedPagePath(m_client->GetClientKind()));
  if (field == &Texts::loginPageUrl) return m_deniedBaseUrl + std::string(kLoginPagePath);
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
  std::lock_guard guard(m_publishLock);
  if (!m_texts->brandRead) {
    auto next = std::make_shared<Texts>(*m_texts);
    next->brand = std::move(brand);
    next->brandRead = true;
    m_texts = std::move(next);
  }
  return m_texts->brand;
}
std::string CFilter::AffID() { return Text(&Texts::affId); }

}  // namespace core::service
