#include "client/usagelog/session_usage_log.h"

#include "client/server/web_api_comms.h"
#include "client/settings/session_facade.h"
#include "client/settings/usage_log_hooks.h"
#include "client/usagelog/usage_log_gate.h"

namespace client::usagelog {
namespace {

// The privacy alert of a post record: the member, the page's registrable
// domain, the private-data item and the posted text.
void SendPrivacyAlert(const CUsageLogRequestPost& post) {
  server::CWebAPIComms().DispatchPrivacyAlert(post.GetUserName(), post.m_url.domain + L"." + post.m_url.tld,
                                              post.m_keyword, post.m_data);
}

}  // namespace

void Session_SubmitUsageLog(const CUsageLogRequest& record) {
  if (record.Kind() == UsageLog_Post) SendPrivacyAlert(static_cast<const CUsageLogRequestPost&>(record));
  settings::Session_WithUsageLogSettings(
      [&](settings::UsageLogSettings& switches) { SubmitUsageLogLine(switches, record); });
}

void Session_PurgeOldUsageLogs() {
  settings::Session_WithUsageLogSettings([](settings::UsageLogSettings& switches) { PurgeOldLogs(switches); });
}

void ConnectSessionUsageLog() {
  settings::UsageLogHooks hooks;
  hooks.logProgram = [](const std::wstring& program, const std::wstring& description, bool blocked) {
    Session_SubmitUsageLog(CUsageLogRequestApp(program, description, blocked));
  };
  hooks.logProtocol = [](const std::wstring& name, bool blocked) {
    Session_SubmitUsageLog(CUsageLogRequestProtocol(name, blocked));
  };
  hooks.logEmailCorrespondent = [](const std::wstring& address, bool inbound, bool blocked) {
    CUsageLogRequestEmail record;
    record.m_blocked = blocked;
    record.m_inbound = inbound;
    record.m_address = address;
    Session_SubmitUsageLog(record);
  };
  hooks.switchesRead = [](const settings::UsageLogSettings& switches) {
    SetLogOnServer(switches.LogOnServer());
    PurgeOldLogs(switches);
  };
  settings::SetUsageLogHooks(std::move(hooks));
}

}  // namespace client::usagelog
