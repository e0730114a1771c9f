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

bool SessionAgencyComms::Connect() {
  for (;;) {
    if (settings::Session_GetAgencyPort() <= 0) return false;
    if (Current()->Connect()) return true;
    if (!settings::Session_UseAgencyBackup()) return false;
  }
}

bool SessionAgencyComms::Query(const std::wstring& url, std::wstring& reply) {
  std::shared_ptr<AgencyComms> comms;
  {
    std::lock_guard hold(m_lock);
    comms = m_comms;
  }
  return comms && comms->Query(url, reply);
}

void SessionAgencyComms::Drop() {
  std::shared_ptr<AgencyComms> comms;
  {
    std::lock_guard hold(m_lock);
    comms = m_comms;
  }
  if (comms) comms->Drop();
}

bool SessionAgencyComms::SendLog(const std::wstring& line) {
  std::shared_ptr<AgencyComms> comms;
  {
    std::lock_guard hold(m_lock);
    comms = m_comms;
  }
  return comms && comms->SendLogIfConnected(line);
}

SessionAgencyComms& GetSessionAgencyComms() {
  static SessionAgencyComms* comms = new SessionAgencyComms();  // used by threads that may outlive main
  return *comms;
}

void InstallSessionCategorizer() {
  UrlDecisionHooks hooks;
  hooks.categorize = [](const CUrlRecord& url, std::uint64_t& mask) {
    CategorizeContext context{GetUrlCategoryCache(), GetSessionAgencyComms(), [] {
                                return settings::Session_EnsureLoggedIn() && settings::Session_IsLoggedIn();
                              }, {}};
    return CategorizeURL(url, mask, context);
  };
  SetUrlDecisionHooks(std::move(hooks));
}

}  // namespace client::requests
