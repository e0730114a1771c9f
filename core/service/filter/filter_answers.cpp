// The filter's recorded answers and their texts.
#include "core/service/filter/filter_answers.h"

#include <utility>

#include "common/text/conversions.h"
#include "core/service/client/client_settings.h"
#include "core/service/client/my_client_interface.h"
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

CFilterAnswers::CFilterAnswers(CMyClientInterface& client, std::string deniedBaseUrl)
    : m_client(client), m_deniedBaseUrl(std::move(deniedBaseUrl)), m_texts(std::make_shared<const Texts>()) {}

// ---- recorded on the record --------------------------------------------------------

void CFilterAnswers::RedirectToDeniedPage(CConnectionRecord& record, std::string_view site, std::uint16_t port,
                                          std::string_view reason) {
  const std::string page = DeniedPageUrl();
  const std::string locale = Locale();
  const std::string brand = Brand();
  const std::string affId = AffID();
  const std::string answer = BuildDeniedPageAnswer({page, locale, brand, affId}, site, reason);
  record.SetRedirectStream(NetAction_Redirect, CR_WebRequest, answer, port, reason);
}

void CFilterAnswers::RedirectToLoginPage(CConnectionRecord& record, std::string_view site, std::uint16_t port) {
  const std::string page = LoginPageUrl();
  const std::string locale = Locale();
  const std::string brand = Brand();
  const std::string affId = AffID();
  const std::string answer = BuildLoginPageAnswer({page, locale, brand, affId}, site);
  record.SetRedirectStream(NetAction_Redirect, CR_WebRequest, answer, port, "");
}

void CFilterAnswers::RedirectToURL(CConnectionRecord& record, std::string_view url) {
  record.SetRedirectStream(NetAction_Redirect, CR_SafeSearch, BuildPlainRedirectAnswer(url), 0, "");
}

// ---- the texts ------------------------------------------------------------------------

void CFilterAnswers::SetRedirectUrl(std::string_view url) { StoreText(&Texts::deniedPageUrl, DropTrailingNul(url)); }

void CFilterAnswers::SetLocale(std::string_view locale) { StoreText(&Texts::locale, DropTrailingNul(locale)); }

void CFilterAnswers::SetAffID(std::string_view affId) { StoreText(&Texts::affId, DropTrailingNul(affId)); }

std::shared_ptr<const CFilterAnswers::Texts> CFilterAnswers::CurrentTexts() const {
  std::lock_guard guard(m_publishLock);
  return m_texts;
}

void CFilterAnswers::StoreText(TextField field, std::string_view value) {
  std::lock_guard guard(m_publishLock);
  auto next = std::make_shared<Texts>(*m_texts);
  (*next).*field = std::string(value);
  m_texts = std::move(next);
}

std::string CFilterAnswers::Text(TextField field) {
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

std::string CFilterAnswers::ComputeText(TextField field) {
  if (field == &Texts::deniedPageUrl) return m_deniedBaseUrl + std::string(DeniedPagePath(m_client.GetClientKind()));
  if (field == &Texts::loginPageUrl) return m_deniedBaseUrl + std::string(kLoginPagePath);
  if (field == &Texts::locale) return common::text::WideToUtf8(ReadLocaleSetting());
  if (field == &Texts::brand) return common::text::WideToUtf8(GetBrandSetting());
  return std::to_string(ReadAffIDSetting());
}

std::string CFilterAnswers::DeniedPageUrl() { return Text(&Texts::deniedPageUrl); }
std::string CFilterAnswers::LoginPageUrl() { return Text(&Texts::loginPageUrl); }
std::string CFilterAnswers::Locale() { return Text(&Texts::locale); }
// Kept once read, also when empty: an empty brand is the normal case, and
// reading it again for every denied page would cost a registry read each.
std::string CFilterAnswers::Brand() {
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
std::string CFilterAnswers::AffID() { return Text(&Texts::affId); }

}  // namespace core::service
