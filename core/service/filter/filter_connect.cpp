// The decisions taken when a connection is made: application blocking, the
// SSL site check, and the connect redirects (encrypted search, mail ports).
#include "core/service/filter/filter_connect.h"

#include <string>

#include "common/text/conversions.h"
#include "core/service/connection/tls_client_hello.h"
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

Decision<NetAction> CConnectRules::ShouldBlockConnection(CConnectionRecord& record, bool outbound,
                                                         DecisionRoad& road) {
  if (!m_filter.FlagSet(FilterFeature_AppBlock)) {
    FilterLog(L"CFilter::ShouldBlockConnection BKWCORE_FEATURE_APP_BLOCK feature enabled");
    if (const auto file = ProgramFile(record)) {
      CMyClientInterface& client = m_filter.Client();
      const auto id = static_cast<LONGLONG>(record.m_id);
      const std::uint16_t port = record.m_port;
      {
        // Its answer is not read: carried on the loop like the question's.
        const platform::ThreadReactor::Scope onLoop(road.Reactor());
        client.ReportApplication(*file, record.m_app, port);
      }
      const bool block = co_await road.Ask<bool>(
          [&client, id, port, file](std::function<void(bool)> done) {
            client.ShouldBlockApplicationNoWait(id, port, *file, std::move(done));
          },
          [&client, id, port, file] { return client.ShouldBlockApplication(id, port, *file); });
      if (block) co_return BlockApplication(record);
    }
  }
  co_return co_await AfterApplicationBlock(record, outbound, road);
}

bool CConnectRules::RedirectMayWait(bool outbound, std::uint16_t port) {
  return outbound && (port == kHttpsPort || IsMailPort(port));
}

Decision<NetAction> CConnectRules::AfterApplicationBlock(CConnectionRecord& record, bool outbound,
                                                         DecisionRoad& road) {
  NetAction result = NetAction_Allow;
  if (outbound && record.m_port == kHttpsPort && !m_filter.FlagSet(FilterFeature_SSLSiteCheck)) {
    // The SSL site check ("PX:categorizessl", the certificate) is waited for.
    const bool offLoop = co_await road.MoveOffLoop();
    if (!offLoop) co_return NetAction_BlockAndReset;
    result = ShouldBlockSSLConnection(record, outbound);
  }
  FilterLog(result == NetAction_Allow ? L"CFilter::ShouldBlockConnection  Allowing NetAction"
                                      : L"CFilter::ShouldBlockSSLConnection Not Allowing NetAction");
  co_return result;
}

std::optional<std::wstring_view> CConnectRules::ProgramFile(const CConnectionRecord& record) {
  // The engine names programs by their full path; this system's paths use
  // "/", a Windows client's "\".
  const std::wstring_view app = record.m_app;
  const std::size_t slash = app.find_last_of(L"\\/");
  if (slash == std::wstring_view::npos) return std::nullopt;
  return app.substr(slash + 1);
}

NetAction CConnectRules::BlockApplication(CConnectionRecord& record) {
  record.SetRedirectStream(NetAction_BlockAndReset, CR_WebRequest, WideToAnsi(record.m_address), record.m_port,
                           "appblock");
  // iTunes rewrites its own settings to get round a block; every connection
  // of that process goes, now and later.
  if (ContainsNoCase(record.m_app, L"ITUNES.EXE") && m_filter.m_connections) {
    FilterLog(L"Detected iTunes settings tampering.  Blocking all iTunes connections");
    m_filter.m_connections->BlockConnectionsByProcessId(record.m_processId);
  }
  return NetAction_BlockAndReset;
}

namespace {

// An IPv6 address stands in a URL in brackets ("http://[2001:db8::1]").
std::string UrlHost(std::wstring_view name) {
  const std::string text = WideToAnsi(name);
  return text.find(':') != std::string::npos ? "[" + text + "]" : text;
}

}  // namespace

NetAction CConnectRules::ShouldBlockSSLConnection(CConnectionRecord& record, bool outbound) {
  if (!outbound || record.m_port != kHttpsPort || m_filter.FlagSet(FilterFeature_SSLSiteCheck) ||
      !m_filter.Client().ShouldCategorizeSSL()) {
    return NetAction_Allow;
  }
  return AskAboutEncryptedSite(record, {}) ? NetAction_BlockAndReset : NetAction_Allow;
}

bool CConnectRules::AskAboutEncryptedSite(CConnectionRecord& record, std::string_view serverName) {
  std::string url;
  if (m_filter.FlagSet(FilterFeature_CertificateNames)) {
    url = "https://" + UrlHost(record.m_address) + ":" + std::to_string(record.m_port);
  } else {
    url = "http://" + UrlHost(m_filter.Sites().GetSiteName(record.m_address, record.m_port, serverName));
  }
  return AskEncrypted(record, url);
}

bool CConnectRules::AskEncrypted(CConnectionRecord& record, const std::string& url) {
  if (!m_filter.Requests().AskClientAboutSite(record, url, record.m_port)) return false;
  m_filter.Client().NotifyUserOfSSLBlock(static_cast<LONGLONG>(record.m_id));
  return true;
}

NetAction CConnectRules::DecideTlsHello(CConnectionRecord& record, std::string_view hello) {
  TlsClientHello read;
  // The framer hands over only whole hellos it could read.
  if (ReadTlsClientHello(hello, read) != TlsHelloStatus::Complete) return NetAction_BlockAndReset;
  if (m_filter.FlagSet(FilterFeature_SSLSiteCheck) || !m_filter.Client().ShouldCategorizeSSL()) {
    return NetAction_Allow;
  }
  if (read.serverName.empty()) {
    // No name: the address decides, as at the connect of port 443 (where
    // that check already ran).
    if (record.m_port == kHttpsPort) return NetAction_Allow;
    return AskAboutEncryptedSite(record, {}) ? NetAction_BlockAndReset : NetAction_Allow;
  }
  // The name the program asked for is the site it gets.
  record.SetSite(read.serverName);
  if (AskEncrypted(record, "http://" + read.serverName)) return NetAction_BlockAndReset;
  // And the name the server gives itself for that name, unless the address
  // stands for names or the connect of port 443 asked about it already.
  if (m_filter.FlagSet(FilterFeature_CertificateNames) || record.m_port == kHttpsPort) return NetAction_Allow;
  const std::wstring certificate = m_filter.Sites().GetSiteName(record.m_address, record.m_port, read.serverName);
  if (certificate == record.m_address || IsEqualNoCase(WideToAnsi(certificate), read.serverName)) {
    return NetAction_Allow;
  }
  return AskEncrypted(record, "http://" + UrlHost(certificate)) ? NetAction_BlockAndReset : NetAction_Allow;
}

NetAction CConnectRules::ShouldRedirectConnection(CConnectionRecord& record) {
  const std::uint16_t port = record.m_port;
  // Only these ports can be redirected; for any other the user's state is
  // not needed, and a client that cannot be reached is not asked in vain.
  const bool loggedIn = RedirectMayWait(true, port) && LoggedInForRedirect();
  NetAction result = ShouldRedirectSSLSearch(record, loggedIn);
  if (result == NetAction_Allow) result = ShouldRedirectEmailPort(record, loggedIn);
  return result;
}

bool CConnectRules::LoggedInForRedirect() {
  CMyClientInterface& client = m_filter.Client();
  switch (client.CachedClientState()) {
    case ClientState_LoggedOut:
    case ClientState_LoginWindow:
      return false;
    case ClientState_LoggedIn:
      return true;
    default:
      return client.GetClientState() == ClientState_LoggedIn;
  }
}

NetAction CConnectRules::ShouldRedirectSSLSearch(CConnectionRecord& record, bool loggedIn) {
  if (m_filter.FlagSet(FilterFeature_SSLSearchRedirect) || record.m_port != kHttpsPort || !loggedIn) {
    return NetAction_Allow;
  }
  SSLSiteIdentity& sites = m_filter.Sites();
  const std::wstring name = m_filter.FlagSet(FilterFeature_CertificateNames) ? record.m_address
                                                                                 : sites.GetSiteName(record.m_address);
  const std::string narrowName = WideToAnsi(name);
  record.SetUrl(narrowName);
  record.SetSite(narrowName);
  std::wstring target;
  std::uint16_t targetPort = 0;
  if (!sites.GetNoSSLSearchTarget(name, target, targetPort)) return NetAction_Allow;
  FilterLog(L"Client says to redirect SSL search");
  record.SetConnectionRedirect(CR_SSLSearch, target, kHttpsPort, "");
  return NetAction_Redirect;
}

NetAction CConnectRules::ShouldRedirectEmailPort(CConnectionRecord& record, bool loggedIn) {
  const std::uint16_t port = record.m_port;
  IFilterMailProxy* proxy = m_filter.m_mailProxy.get();
  // Without a proxy there is nothing to send the connection to; the client
  // is not asked.
  if (m_filter.FlagSet(FilterFeature_MailProxy) || !IsMailPort(port) || !loggedIn || proxy == nullptr ||
      !m_filter.Client().IsEmailFilteringOn()) {
    return NetAction_Allow;
  }
  const auto proxyPort = [&] { return port == 110 ? proxy->Pop3Port() : proxy->SmtpPort(); };
  std::uint16_t target = proxyPort();
  // The proxy opens its listeners at the filter's first refresh; a user's
  // very first connection may be a mail connection.
  if (target == 0 && !m_filter.IsRefreshed()) {
    m_filter.RefreshUserData();
    target = proxyPort();
  }
  if (target == 0) {
    // Mail filtering is on and no proxy listens: the mail must not pass
    // unchecked, and port 0 leads nowhere.
    FilterLog(L"CFilter::ShouldRedirectEmailPort - the mail proxy is not listening; connection reset");
    return NetAction_BlockAndReset;
  }
  record.SetConnectionRedirect(CR_MailProxyRedirect, kLocalHost, target, "");
  record.m_keepForMailProxy = true;
  FilterLogLazy([&] { return L"CFilter::ShouldRedirectEmailPort - Logging kept connection: " + record.Dump(); });
  proxy->KeepConnection(record.shared_from_this());
  return NetAction_Redirect;
}

bool IsSupportedMetroBrowser(std::wstring_view appPath) { return ContainsNoCase(appPath, L"IEXPLORE.EXE"); }

}  // namespace core::service
