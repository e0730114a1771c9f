// The decisions taken when a connection is made: application blocking, the
// SSL site check, and the connect redirects (encrypted search, mail ports).
#include "core/service/filter/filter_connect.h"

#include <string>

#include "common/text/conversions.h"
#include "core/service/client/answer_wait.h"
#include "core/service/connection/tls_client_hello.h"
#include "core/service/client/my_client_interface.h"
#include "core/service/filter/filter_log.h"
#include "core/service/filter/site_question.h"
#include "core/service/helpers/core_text.h"
#include "core/service/sslsite/ssl_site_identity.h"

namespace core::service {
namespace {

using common::text::WideToAnsi;

constexpr std::uint16_t kHttpsPort = 443;
constexpr wchar_t kLocalHost[] = L"127.0.0.1";

bool IsMailPort(std::uint16_t port) { return port == 25 || port == 110 || port == 587; }

}  // namespace

Decision<NetAction> CConnectRules::ShouldBlockConnection(FilterContext& context, CConnectionRecord& record,
                                                         bool outbound, DecisionRoad& road) {
  if (!context.FlagSet(FilterFeature_AppBlock)) {
    FilterLog(L"CFilter::ShouldBlockConnection BKWCORE_FEATURE_APP_BLOCK feature enabled");
    if (const auto file = ProgramFile(record)) {
      CMyClientInterface& client = context.Client();
      const auto id = static_cast<LONGLONG>(record.m_id);
      const std::uint16_t port = record.m_port;
      // The report (whose answer is not read) and the question go out
      // together; a thread that may wait reports, then asks.
      const std::wstring_view app = record.m_app;
      const bool block = co_await road.Ask<bool>(
          [&client, id, port, file, app](AskedFrom from, std::function<void(bool)> done) {
            client.ReportAndAskApplication(id, port, *file, app, from, std::move(done));
          },
          [&client, id, port, file, app] {
            client.ReportApplication(*file, app, port);
            return WaitForAnswer<bool>([&client, id, port, file](AskedFrom from, std::function<void(bool)> done) {
              client.ShouldBlockApplication(id, port, *file, from, std::move(done));
            });
          });
      if (block) co_return BlockApplication(context, record);
    }
  }
  co_return co_await AfterApplicationBlock(context, record, outbound, road);
}

bool CConnectRules::RedirectMayWait(bool outbound, std::uint16_t port) {
  return outbound && (port == kHttpsPort || IsMailPort(port));
}

Decision<NetAction> CConnectRules::AfterApplicationBlock(FilterContext& context, CConnectionRecord& record,
                                                         bool outbound, DecisionRoad& road) {
  NetAction result = NetAction_Allow;
  if (outbound && record.m_port == kHttpsPort && !context.FlagSet(FilterFeature_SSLSiteCheck)) {
    // "PX:categorizessl" is waited for.
    const bool offLoop = co_await road.MoveOffLoop();
    if (!offLoop) co_return NetAction_BlockAndReset;
    result = co_await ShouldBlockSSLConnection(context, record, outbound, road);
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

NetAction CConnectRules::BlockApplication(FilterContext& context, CConnectionRecord& record) {
  record.SetRedirectStream(NetAction_BlockAndReset, CR_WebRequest, WideToAnsi(record.m_address), record.m_port,
                           "appblock");
  // iTunes rewrites its own settings to get round a block; every connection
  // of that process goes, now and later.
  IConnectionControl* connections = context.Connections();
  if (ContainsNoCase(record.m_app, L"ITUNES.EXE") && connections != nullptr) {
    FilterLog(L"Detected iTunes settings tampering.  Blocking all iTunes connections");
    connections->BlockConnectionsByProcessId(record.m_processId);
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

Decision<NetAction> CConnectRules::ShouldBlockSSLConnection(FilterContext& context, CConnectionRecord& record,
                                                            bool outbound, DecisionRoad& road) {
  if (!outbound || record.m_port != kHttpsPort || context.FlagSet(FilterFeature_SSLSiteCheck) ||
      !context.Client().ShouldCategorizeSSL()) {
    co_return NetAction_Allow;
  }
  const bool blocked = co_await AskAboutEncryptedSite(context, record, {}, road);
  co_return blocked ? NetAction_BlockAndReset : NetAction_Allow;
}

Decision<bool> CConnectRules::AskAboutEncryptedSite(FilterContext& context, CConnectionRecord& record,
                                                    std::string_view serverName, DecisionRoad& road) {
  std::string url;
  if (context.FlagSet(FilterFeature_CertificateNames)) {
    url = "https://" + UrlHost(record.m_address) + ":" + std::to_string(record.m_port);
  } else {
    const std::wstring name = co_await CertificateName(context, record, serverName, road);
    url = "http://" + UrlHost(name);
  }
  const bool blocked = co_await AskEncrypted(context, record, std::move(url), road);
  co_return blocked;
}

Decision<std::wstring> CConnectRules::CertificateName(FilterContext& context, const CConnectionRecord& record,
                                                      std::string_view serverName, DecisionRoad& road) {
  SSLSiteIdentity& sites = context.Sites();
  const std::wstring& address = record.m_address;
  const std::uint16_t port = record.m_port;
  co_return co_await road.Fetch<std::wstring>(
      [&sites, &address, port, serverName](auto done) { sites.GetSiteName(address, port, serverName, std::move(done)); },
      [&sites, &address, port, serverName] { return sites.GetSiteName(address, port, serverName); });
}

Decision<bool> CConnectRules::AskEncrypted(FilterContext& context, CConnectionRecord& record, std::string url,
                                           DecisionRoad& road) {
  CMyClientInterface& client = context.Client();
  const SiteAnswer site = co_await AskSite(client, record, url, road);
  if (!site.block) co_return false;
  context.Answers().RedirectToDeniedPage(record, url, record.m_port, site.reason);
  client.NotifyUserOfSSLBlock(static_cast<LONGLONG>(record.m_id));
  co_return true;
}

Decision<NetAction> CConnectRules::DecideTlsHello(FilterContext& context, CConnectionRecord& record,
                                                  std::string_view hello, DecisionRoad& road) {
  TlsClientHello read;
  // The framer hands over only whole hellos it could read.
  if (ReadTlsClientHello(hello, read) != TlsHelloStatus::Complete) co_return NetAction_BlockAndReset;
  if (context.FlagSet(FilterFeature_SSLSiteCheck)) co_return NetAction_Allow;
  const bool offLoop = co_await road.MoveOffLoop();
  if (!offLoop) co_return NetAction_BlockAndReset;
  if (!context.Client().ShouldCategorizeSSL()) co_return NetAction_Allow;
  if (read.serverName.empty()) {
    // No name: the address decides, as at the connect of port 443 (where
    // that check already ran).
    if (record.m_port == kHttpsPort) co_return NetAction_Allow;
    const bool blocked = co_await AskAboutEncryptedSite(context, record, {}, road);
    co_return blocked ? NetAction_BlockAndReset : NetAction_Allow;
  }
  // The name the program asked for is the site it gets.
  record.SetSite(read.serverName);
  const bool nameBlocked = co_await AskEncrypted(context, record, "http://" + read.serverName, road);
  if (nameBlocked) co_return NetAction_BlockAndReset;
  // And the name the server gives itself for that name, unless the address
  // stands for names or the connect of port 443 asked about it already.
  if (context.FlagSet(FilterFeature_CertificateNames) || record.m_port == kHttpsPort) co_return NetAction_Allow;
  const std::wstring certificate = co_await CertificateName(context, record, read.serverName, road);
  if (certificate == record.m_address || IsEqualNoCase(WideToAnsi(certificate), read.serverName)) {
    co_return NetAction_Allow;
  }
  const bool certificateBlocked = co_await AskEncrypted(context, record, "http://" + UrlHost(certificate), road);
  co_return certificateBlocked ? NetAction_BlockAndReset : NetAction_Allow;
}

NetAction CConnectRules::ShouldRedirectConnection(FilterContext& context, CConnectionRecord& record) {
  const std::uint16_t port = record.m_port;
  // Only these ports can be redirected; for any other the user's state is
  // not needed, and a client that cannot be reached is not asked in vain.
  const bool loggedIn = RedirectMayWait(true, port) && LoggedInForRedirect(context.Client());
  NetAction result = ShouldRedirectSSLSearch(context, record, loggedIn);
  if (result == NetAction_Allow) result = ShouldRedirectEmailPort(context, record, loggedIn);
  return result;
}

bool CConnectRules::LoggedInForRedirect(CMyClientInterface& client) {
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

NetAction CConnectRules::ShouldRedirectSSLSearch(FilterContext& context, CConnectionRecord& record, bool loggedIn) {
  // The port first: a connection elsewhere leaves the lists unread.
  if (record.m_port != kHttpsPort || !loggedIn || context.FlagSet(FilterFeature_SSLSearchRedirect)) {
    return NetAction_Allow;
  }
  SSLSiteIdentity& sites = context.Sites();
  const std::wstring name = context.FlagSet(FilterFeature_CertificateNames) ? record.m_address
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

NetAction CConnectRules::ShouldRedirectEmailPort(FilterContext& context, CConnectionRecord& record, bool loggedIn) {
  const std::uint16_t port = record.m_port;
  IFilterMailProxy* proxy = context.MailProxy();
  // Without a proxy there is nothing to send the connection to; the client
  // is not asked.
  if (!IsMailPort(port) || !loggedIn || proxy == nullptr || context.FlagSet(FilterFeature_MailProxy) ||
      !context.Client().IsEmailFilteringOn()) {
    return NetAction_Allow;
  }
  const auto proxyPort = [&] { return port == 110 ? proxy->Pop3Port() : proxy->SmtpPort(); };
  std::uint16_t target = proxyPort();
  // The proxy opens its listeners at the filter's first refresh; a user's
  // very first connection may be a mail connection.
  if (target == 0 && !context.Refresh().IsRefreshed()) {
    context.Refresh().RefreshUserData();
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

}  // namespace core::service
