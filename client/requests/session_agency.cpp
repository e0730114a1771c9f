#include "client/requests/session_agency.h"

#include "client/requests/url_decision.h"
#include "client/settings/session_facade.h"
#include "common/log/lw_logger.h"
#include "platform/text/codec.h"

namespace client::requests {

std::shared_ptr<AgencyComms> SessionAgencyComms::Current() {
  const std::wstring serverText = settings::Session_GetAgencyServer();
  const std::string server = platform::text::WideToUtf8(serverText);
  const int port = settings::Session_GetAgencyPort();
  std::lock_guard hold(m_lock);
  if (!m_comms || server != m_server || port != m_port) {
    m_server = server;
    m_port = static_cast<std::uint16_t>(port);
    common::log::LWLogger::Instance().Log(1, L"CAgencyComms::GetComms: Ip %s Port: %d", serverText.c_str(), port);
    m_comms = std::make_shared<AgencyComms>(
        AgencyEndpoints{server, m_port, {}},
        [] { return AgencyCredentials{settings::Session_GetUserName(), settings::Session_GetPassword()}; },
        m_timeoutMs);
  }
  return m_comms;
}

bool SessionAgencyComms::Connect(Deadline deadline) {
  for (;;) {
    if (settings::Session_GetAgencyPort() <= 0) return false;
    if (Current()->Connect(deadline)) return true;
    if (std::chrono::steady_clock::now() >= deadline || !settings::Session_UseAgencyBackup()) return false;
  }
}

bool SessionAgencyComms::Query(const std::wstring& url, std::wstring& reply, Deadline deadline) {
  const std::shared_ptr<AgencyComms> comms = PeekComms();
  return comms && comms->Query(url, reply, deadline);
}

void SessionAgencyComms::Drop() {
  if (const std::shared_ptr<AgencyComms> comms = PeekComms()) comms->Drop();
}

bool SessionAgencyComms::SendLog(const std::wstring& line) {
  const std::shared_ptr<AgencyComms> comms = PeekComms();
  return comms && comms->SendLogIfConnected(line);
}

std::shared_ptr<AgencyComms> SessionAgencyComms::PeekComms() {
  std::lock_guard hold(m_lock);
  return m_comms;
}

bool SessionAgencyComms::TestConnect(const std::string& address, std::uint16_t port) {
  const std::shared_ptr<AgencyComms> comms = PeekComms();
  if (comms && comms->IsLoggedIn()) return false;
  return AgencyComms({}, {}, m_timeoutMs).TestConnect(address, port);
}

SessionAgencyComms& GetSessionAgencyComms() {
  static SessionAgencyComms* comms = new SessionAgencyComms();  // used by threads that may outlive main
  return *comms;
}

namespace {

CategorizeContext SessionContext() {
  return CategorizeContext{GetUrlCategoryCache(), GetSessionAgencyComms(),
                           [] { return settings::Session_EnsureLoggedIn() && settings::Session_IsLoggedIn(); },
                           {}, std::nullopt};
}

}  // namespace

void InstallSessionCategorizer() {
  UrlDecisionHooks hooks;
  hooks.categorize = [](const usagelog::CUrlRecord& url, std::uint64_t& mask) {
    return CategorizeURL(url, mask, SessionContext());
  };
  hooks.cachedCategory = [](const usagelog::CUrlRecord& url, std::uint64_t& mask) {
    return LookUpCachedCategory(url, mask, GetUrlCategoryCache());
  };
  SetUrlDecisionHooks(std::move(hooks));
}

std::optional<std::uint64_t> CategorizePage(const std::wstring& url, CategorizationComms::Deadline deadline) {
  CategorizeContext context = SessionContext();
  context.deadline = deadline;
  std::uint64_t mask = 0;
  if (!CategorizeURL(usagelog::CUrlRecord(url), mask, context)) return std::nullopt;
  return mask;
}

}  // namespace client::requests
