// The decisions taken when a connection is made: application blocking, the
// SSL site check, and the connect redirects (encrypted search, mail ports).
#include <string>

#include "common/text/conversions.h"
#include "core/service/filter/filter.h"
#include "core/service/filter/filter_log.h"
#include "core/service/helpers/core_text.h"

namespace core::service {
namespace {

using common::text::WideToAnsi;

constexpr std::uint16_t kHttpsPort = 443;
constexpr wchar_t kLocalHost[] = L"127.0.0.1";

bool IsMailPort(std::uint16_t port) { return port == 25 || port == 110 || port == 587; }

}  // namespace

NetAction CFilter::ConnectOutbound(const ConnectionRecordPtr& record) {
  const ConnectionRecordPtr rec = Decided(record);
  return ConnectOutbound(rec, rec->m_id, rec->m_address, rec->m_port, rec->m_app);
}

NetAction CFilter::ConnectOutbound(const ConnectionRecordPtr& record, std::uint64_t id, std::wstring_view address,
                                   std::uint16_t port, std::wstring_view app) {
  DecisionLogScope logScope;
  const ConnectionRecordPtr rec = Decided(record);
  const NetAction result = HandleConnectOutboundLogin(rec, id, address, port);
  if (result == NetAction_Continue) return ShouldBlockConnection(rec, true, id, address, port, app);
  FilterLog(L"CFilter::ConnectOutbound NetAction Continue");
  return result;
}

NetAction CFilter::ConnectInbound(const ConnectionRecordPtr& record) {
  const ConnectionRecordPtr rec = Decided(record);
  return ConnectInbound(rec, rec->m_id, rec->m_address, rec->m_port, rec->m_app);
}

NetAction CFilter::ConnectInbound(const ConnectionRecordPtr& record, std::uint64_t id, std::wstring_view address,
                                  std::uint16_t port, std::wstring_view app) {
  DecisionLogScope logScope;
  const ConnectionRecordPtr rec = Decided(record);
  if (HandleConnectInboundLogin(rec) == NetAction_Continue) {
    return ShouldBlockConnection(rec, false, id, address, port, app);
  }
  return NetAction_Allow;
}

NetAction CFilter::ShouldBlockConnection(const ConnectionRecordPtr& record, bool outbound, std::uint64_t id,
                                         std::wstring_view address, std::uint16_t port, std::wstring_view app) {
  if (!Feature(FilterFeature_AppBlock)) {
    FilterLog(L"CFilter::ShouldBlockConnection BKWCORE_FEATURE_APP_BLOCK feature enabled");
    const NetAction result = ApplyApplicationBlock(record, id, address, port, app);
    if (result != NetAction_Allow) return result;
  }
  const NetAction result = ShouldBlockSSLConnection(record, outbound, id, address, port, app);
  FilterLog(result == NetAction_Allow ? L"CFilter::ShouldBlockConnection  Allowing NetAction"
                                      : L"CFilter::ShouldBlockSSLConnection Not Allowing NetAction");
  return result;
}

NetAction CFilter::ApplyApplicationBlock(const ConnectionRecordPtr& record, std::uint64_t id,
                                         std::wstring_view address, std::uint16_t port, std::wstring_view app) {
  const ConnectionRecordPtr rec = Decided(record);
  // The engine names programs by their full path; this system's paths use
  // "/", a Windows client's "\". A bare name is no program the client knows.
  const std::size_t slash = app.find_last_of(L"\\/");
  if (slash == std::wstring_view::npos) return NetAction_Allow;
  const std::wstring_view file = app.substr(slash + 1);

  client_->ReportApplication(file, app, port);
  if (!client_->ShouldBlockApplication(static_cast<LONGLONG>(id), port, file)) return NetAction_Allow;

  rec->SetRedirectStream(NetAction_BlockAndReset, CR_WebRequest, WideToAnsi(address), port, "appblock");
  // iTunes rewrites its own settings to get round a block; every connection
  // of that process goes, now and later.
  if (ContainsNoCase(app, L"ITUNES.EXE") && connections_) {
    FilterLog(L"Detected iTunes settings tampering.  Blocking all iTunes connections");
    connections_->BlockConnectionsByProcessId(rec->m_processId);
  }
  return NetAction_BlockAndReset;
}

NetAction CFilter::ShouldBlockSSLConnection(const ConnectionRecordPtr& record, bool outbound, std::uint64_t id,
                                            std::wstring_view address, std::uint16_t port, std::wstring_view) {
  if (!outbound || port != kHttpsPort || Feature(FilterFeature_SSLSiteCheck) || !client_->ShouldCategorizeSSL()) {
    return NetAction_Allow;
  }
  // An IPv6 address stands in a URL in brackets ("http://[2001:db8::1]").
  const auto host = [](std::wstring_view name) {
    const std::string text = WideToAnsi(name);
    return text.find(':') != std::string::npos ? "[" + text + "]" : text;
  };
  std::string url;
  if (Feature(FilterFeature_CertificateNames)) {
    url = "https://" + host(address) + ":" + std::to_string(kHttpsPort);
  } else {
    url = "http://" + host(sites_->GetSiteName(address));
  }
  if (!AskClientAboutSite(record, id, url, kHttpsPort)) return NetAction_Allow;
  client_->NotifyUserOfSSLBlock(static_cast<LONGLONG>(id));
  return NetAction_BlockAndReset;
}

NetAction CFilter::ShouldRedirectConnection(const ConnectionRecordPtr& record) {
  const ConnectionRecordPtr rec = Decided(record);
  return ShouldRedirectConnection(rec, rec->m_address, rec->m_port);
}

NetAction CFilter::ShouldRedirectConnection(const ConnectionRecordPtr& record, std::wstring_view address,
                                            std::uint16_t port) {
  DecisionLogScope logScope;
  const ConnectionRecordPtr rec = Decided(record);
  // Only these ports can be redirected; for any other the user's state is
  // not needed, and a client that cannot be reached is not asked in vain.
  const bool loggedIn = (port == kHttpsPort || IsMailPort(port)) && LoggedInForRedirect();
  NetAction result = ShouldRedirectSSLSearch(rec, address, port, loggedIn);
  if (result == NetAction_Allow) result = ShouldRedirectEmailPort(rec, address, port, loggedIn);
  return result;
}

bool CFilter::LoggedInForRedirect() {
  switch (client_->CachedClientState()) {
    case ClientState_LoggedOut:
    case ClientState_LoginWindow:
      return false;
    case ClientState_LoggedIn:
      return true;
    default:
      return client_->GetClientState() == ClientState_LoggedIn;
  }
}

NetAction CFilter::ShouldRedirectSSLSearch(const ConnectionRecordPtr& record, std::wstring_view address,
                                           std::uint16_t port, bool loggedIn) {
  if (Feature(FilterFeature_SSLSearchRedirect) || port != kHttpsPort || !loggedIn) return NetAction_Allow;
  const ConnectionRecordPtr rec = Decided(record);
  const std::wstring name =
      Feature(FilterFeature_CertificateNames) ? std::wstring(address) : sites_->GetSiteName(address);
  const std::string narrowName = WideToAnsi(name);
  rec->SetUrl(narrowName);
  rec->SetSite(narrowName);
  std::wstring target;
  std::uint16_t targetPort = 0;
  if (!sites_->GetNoSSLSearchTarget(name, target, targetPort)) return NetAction_Allow;
  FilterLog(L"Client says to redirect SSL search");
  rec->SetConnectionRedirect(CR_SSLSearch, target, kHttpsPort, "");
  return NetAction_Redirect;
}

NetAction CFilter::ShouldRedirectEmailPort(const ConnectionRecordPtr& record, std::wstring_view,
                                           std::uint16_t port, bool loggedIn) {
  // Without a proxy there is nothing to send the connection to; the client
  // is not asked.
  if (Feature(FilterFeature_MailProxy) || !IsMailPort(port) || !loggedIn || !mailProxy_ ||
      !client_->IsEmailFilteringOn()) {
    return NetAction_Allow;
  }
  const ConnectionRecordPtr rec = Decided(record);
  const auto proxyPort = [&] { return port == 110 ? mailProxy_->Pop3Port() : mailProxy_->SmtpPort(); };
  std::uint16_t target = proxyPort();
  // The proxy opens its listeners at the filter's first refresh; a user's
  // very first connection may be a mail connection.
  if (target == 0 && !IsRefreshed()) {
    RefreshUserData();
    target = proxyPort();
  }
  if (target == 0) {
    // Mail filtering is on and no proxy listens: the mail must not pass
    // unchecked, and port 0 leads nowhere.
    FilterLog(L"CFilter::ShouldRedirectEmailPort - the mail proxy is not listening; connection reset");
    return NetAction_BlockAndReset;
  }
  rec->SetConnectionRedirect(CR_MailProxyRedirect, kLocalHost, target, "");
  rec->m_keepForMailProxy = true;
  FilterLogLazy([&] { return L"CFilter::ShouldRedirectEmailPort - Logging kept connection: " + rec->Dump(); });
  mailProxy_->KeepConnection(rec);
  return NetAction_Redirect;
}

bool IsSupportedMetroBrowser(std::wstring_view appPath) { return ContainsNoCase(appPath, L"IEXPLORE.EXE"); }

}  // namespace core::service
