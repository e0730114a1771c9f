// The login gate: the client's login state, the table that decides a new
// connection of a user who is not logged in, the data side of the gate, and
// the metro browser's login form.
#include "core/service/filter/filter_login.h"

#include <string>

#include "common/text/conversions.h"
#include "core/service/client/my_client_interface.h"
#include "core/service/filter/filter_log.h"
#include "core/service/filter/http_head.h"
#include "core/service/helpers/core_text.h"
#include "core/service/helpers/core_url.h"
#include "core/service/sslsite/ssl_site_identity.h"

namespace core::service {
namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;
constexpr wchar_t kLocalHost[] = L"127.0.0.1";

// Where the user stands while not logged in, found in this order (each
// question only when the one before leaves it open).
enum class LoginSituation {
  ShowingLogin,       // the client shows its login window
  MetroBrowser,       // metro mode, and the program is the metro browser
  MetroOtherProgram,  // metro mode, any other program
  Desktop,            // desktop mode
};

enum class PortKind { Http, Https, Other };

// What the gate does with the connection.
enum class GateStep {
  Allow,
  BlockAndReset,
  AllowOnlyLocalHost,
  ToastThenAllow,     // the client tells the user, the connection passes
  SslBlockThenLogin,  // the client tells the user and shows its login window
  PromptAndWait,      // the user is asked to log in; the rules decide on if they do
};

struct GateRow {
  LoginSituation situation;
  PortKind port;
  GateStep step;
  const wchar_t* log;  // written before the step; null for none
  bool logRecord;      // the record's dump follows the text
};

// A new outbound connection of a user who has to log in and is not logged
// in, outside the product's own web service.
constexpr GateRow kConnectGate[] = {
    {LoginSituation::ShowingLogin, PortKind::Http, GateStep::Allow, L"User didn't log, but allowing due to HTTP",
     false},
    {LoginSituation::ShowingLogin, PortKind::Https, GateStep::BlockAndReset,
     L"SSL connection is not allowed, so blocking it", false},
    {LoginSituation::ShowingLogin, PortKind::Other, GateStep::AllowOnlyLocalHost, nullptr, false},
    {LoginSituation::MetroBrowser, PortKind::Http, GateStep::Allow, L"Doing HTTP", false},
    {LoginSituation::MetroBrowser, PortKind::Https, GateStep::Allow, L"Allowing netAction for metro mode", false},
    {LoginSituation::MetroBrowser, PortKind::Other, GateStep::Allow, L"Allowing netAction for metro mode", false},
    {LoginSituation::MetroOtherProgram, PortKind::Http, GateStep::ToastThenAllow, nullptr, false},
    {LoginSituation::MetroOtherProgram, PortKind::Https, GateStep::ToastThenAllow, nullptr, false},
    {LoginSituation::MetroOtherProgram, PortKind::Other, GateStep::ToastThenAllow, nullptr, false},
    {LoginSituation::Desktop, PortKind::Http, GateStep::PromptAndWait, nullptr, false},
    {LoginSituation::Desktop, PortKind::Https, GateStep::SslBlockThenLogin, L"For SSL connection", false},
    {LoginSituation::Desktop, PortKind::Other, GateStep::BlockAndReset, L"Blocking some non-HTTP connection ", true},
};

PortKind KindOf(std::uint16_t port) {
  if (port == kHttpPort) return PortKind::Http;
  if (port == kHttpsPort) return PortKind::Https;
  return PortKind::Other;
}

const GateRow& FindRow(LoginSituation situation, PortKind port) {
  for (const GateRow& row : kConnectGate) {
    if (row.situation == situation && row.port == port) return row;
  }
  return kConnectGate[0];  // every pair has its row
}

// Every occurrence of `value` in `text` replaced by `by`, left to right, each
// search going on after the last replacement; an empty value replaces
// nothing.
void ReplaceAll(std::string& text, std::string_view value, std::string_view by) {
  if (value.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(value, at)) != std::string::npos) {
    text.replace(at, value.size(), by);
    at += by.size();
  }
}

}  // namespace

bool IsSupportedMetroBrowser(std::wstring_view appPath) { return ContainsNoCase(appPath, L"IEXPLORE.EXE"); }

// ---- the client's login state ------------------------------------------------

bool CLoginGate::WillClientPromptForLogin(CMyClientInterface& client) {
  FilterLog(L"CFilter::WillClientPromptForLogin()");
  std::int32_t state = client.CachedClientState();
  // One question at most: when it gets no answer, asking again within the
  // same decision would only wait (and try to start the client) once more.
  if (state != ClientState_LoggedIn && state != ClientState_LoggedOut && state != ClientState_LoginWindow) {
    state = client.GetClientState();
  }
  if (state == ClientState_LoggedIn) {
    FilterLog(L"m_ClientInterface.IsUserLoggedIn()");
    return false;
  }
  if (state == ClientState_Disabled) {
    // A disabled client filters nothing, so nobody needs to log in.
    FilterLog(L"m_ClientInterface.IsClientDisabled()");
    return false;
  }
  if (client.DoesUserNeedToLoginManually()) {
    FilterLog(L"m_ClientInterface.DoesUserNeedToLoginManually()");
    return true;
  }
  FilterLog(L"No condition was success");
  return false;
}

bool CLoginGate::IsClientShowingLogin(CMyClientInterface& client) {
  const std::int32_t state = client.CachedClientState();
  if (state == ClientState_LoginWindow) return true;
  return state == ClientState_Unknown && client.GetClientState() == ClientState_LoginWindow;
}

bool CLoginGate::PromptForDesktopLoginAndWait(FilterContext& context) {
  if (IsClientShowingLogin(context.Client())) {
    FilterLog(L"Client is prompting for user creditials.");
    return false;
  }
  bool loggedIn = false;
  {
    const CUserLists::LoginPromptHold hold(context.Refresh());
    loggedIn = context.Client().ClientLogin();
  }
  if (loggedIn) FilterLog(L"m_ClientInterface.ClientLogin()");
  return loggedIn;
}

bool CLoginGate::IsMetroModeSupported(CMyClientInterface& client) {
  if (m_metroSupport.load() == -1) {
    const bool supported = client.SupportsMetroMode();
    FilterLog(supported ? L"This version of Windows supports Metro mode!"
                        : L"This version of Windows does NOT support Metro mode");
    m_metroSupport.store(supported ? 1 : 0);
  }
  return m_metroSupport.load() == 1;
}

bool CLoginGate::InMetroMode(CMyClientInterface& client) {
  return IsMetroModeSupported(client) && client.IsInMetroMode();
}

// ---- a new connection ------------------------------------------------------------

Decision<bool> CLoginGate::MustLogIn(CMyClientInterface& client, DecisionRoad& road) {
  // One reading of the kept state decides: a refresh may make it unknown
  // at any moment, and then the gate asks.
  const std::int32_t state = client.CachedClientState();
  if (state == ClientState_LoggedIn || state == ClientState_Disabled) {
    FilterLog(L"CFilter::WillClientPromptForLogin()");
    FilterLog(state == ClientState_LoggedIn ? L"m_ClientInterface.IsUserLoggedIn()"
                                            : L"m_ClientInterface.IsClientDisabled()");
    co_return false;
  }
  const bool offLoop = co_await road.MoveOffLoop();
  if (!offLoop) co_return true;
  co_return WillClientPromptForLogin(client);
}

Decision<bool> CLoginGate::PassTheGate(CUserLists& lists, DecisionRoad& road) {
  if (lists.RefreshIfNeverRefreshed(!road.OnLoop())) co_return true;
  const bool offLoop = co_await road.MoveOffLoop();
  if (!offLoop) co_return false;
  co_return lists.RefreshIfNeverRefreshed(true);
}

Decision<NetAction> CLoginGate::OnConnectOutbound(FilterContext& context, CConnectionRecord& record,
                                                  DecisionRoad& road) {
  FilterLog(L"HandleConnectOutboundLogin");
  if (record.m_alwaysAllow) {
    FilterLog(L"Always allowing");
    co_return NetAction_Allow;
  }
  const bool mustLogIn = co_await MustLogIn(context.Client(), road);
  if (!mustLogIn) {
    const bool passed = co_await PassTheGate(context.Refresh(), road);
    if (!passed) co_return NetAction_BlockAndReset;
    FilterLog(L"Continue processing the connection in filter");
    co_return NetAction_Continue;
  }
  const bool offLoop = co_await road.MoveOffLoop();
  if (!offLoop) co_return NetAction_BlockAndReset;
  co_return ConnectNotLoggedIn(context, record);
}

NetAction CLoginGate::ConnectNotLoggedIn(FilterContext& context, CConnectionRecord& record) {
  FilterLog(L"Client app NOT logged in");
  CMyClientInterface& client = context.Client();
  const FilterSettings& settings = context.Settings();
  const std::wstring name = context.Sites().GetSiteName(record.m_address);
  FilterLogDetail(L"Domain name :", name);
  if (record.m_address == settings.webServiceAddress || ContainsNoCase(name, settings.webDomain)) {
    return NetAction_Allow;
  }

  LoginSituation situation = LoginSituation::Desktop;
  if (IsClientShowingLogin(client)) {
    FilterLog(L"Client is prompting for user creditials.");
    situation = LoginSituation::ShowingLogin;
  } else if (InMetroMode(client)) {
    FilterLog(L"***** In Metro Mode! *****");
    if (IsSupportedMetroBrowser(record.m_app)) {
      FilterLog(L"We're in a supported metro browser");
      if (record.m_address == kLocalHost) FilterLog(L"Local Host");
      situation = LoginSituation::MetroBrowser;
    } else {
      FilterLog(L"Not supporte browser");
      situation = LoginSituation::MetroOtherProgram;
    }
  } else {
    FilterLog(L"For desktop mode");
  }

  const GateRow& row = FindRow(situation, KindOf(record.m_port));
  if (row.log != nullptr) {
    if (row.logRecord) {
      FilterLogLazy([&] { return row.log + record.Dump(); });
    } else {
      FilterLog(row.log);
    }
  }
  const LONGLONG id = static_cast<LONGLONG>(record.m_id);
  switch (row.step) {
    case GateStep::Allow:
      return NetAction_Allow;
    case GateStep::BlockAndReset:
      return NetAction_BlockAndReset;
    case GateStep::AllowOnlyLocalHost:
      if (record.m_address == kLocalHost) {
        FilterLog(L"Allowing local host to user");
        return NetAction_Allow;
      }
      FilterLogLazy([&] { return L"Blocking some non-HTTP connection " + record.Dump(); });
      return NetAction_BlockAndReset;
    case GateStep::ToastThenAllow:
      client.ShowToast(id);
      return NetAction_Allow;
    case GateStep::SslBlockThenLogin:
      client.NotifyUserOfSSLBlock(id);
      // The client then shows its login window.
      if (!IsClientShowingLogin(client)) client.ClientLogin(id);
      return NetAction_BlockAndReset;
    case GateStep::PromptAndWait:
      if (PromptForDesktopLoginAndWait(context)) {
        context.Refresh().RefreshIfNeverRefreshed(true);
        FilterLog(L"Continue processing the connection in filter");
        return NetAction_Continue;
      }
      FilterLog(L"User didn't log, but allowing due to HTTP");
      return NetAction_Allow;
  }
  return NetAction_BlockAndReset;
}

Decision<NetAction> CLoginGate::OnConnectInbound(FilterContext& context, CConnectionRecord& record,
                                                 DecisionRoad& road) {
  if (record.m_alwaysAllow) {
    FilterLog(L"Always allowing");
    co_return NetAction_Allow;
  }
  const bool mustLogIn = co_await MustLogIn(context.Client(), road);
  if (!mustLogIn) {
    const bool passed = co_await PassTheGate(context.Refresh(), road);
    if (!passed) co_return NetAction_BlockAndReset;
    co_return NetAction_Continue;
  }
  // Inbound connections of a user who is not logged in are left alone.
  co_return NetAction_Allow;
}

// ---- the data of a connection ------------------------------------------------------

Decision<NetAction> CLoginGate::OnOutboundData(FilterContext& context, CConnectionRecord& record,
                                               const CStreamBuffer& data, DecisionRoad& road) {
  FilterLog(L"HandleInspectOutboundLogin");
  if (record.m_alwaysAllow) {
    FilterLog(L"Always Allowed");
    // Only the metro browser's login form goes to the client.
    if (record.m_port != kHttpPort || !IsMetroLoginForm(context, record.Url(), data)) co_return NetAction_Allow;
    const bool offLoop = co_await road.MoveOffLoop();
    if (!offLoop) co_return NetAction_BlockAndReset;
    co_return HandleMetroModeLogin(context, record, record.Url(), data);
  }
  const bool mustLogIn = co_await MustLogIn(context.Client(), road);
  if (!mustLogIn) {
    const bool passed = co_await PassTheGate(context.Refresh(), road);
    if (!passed) co_return NetAction_BlockAndReset;
    co_return NetAction_Continue;
  }
  const bool offLoop = co_await road.MoveOffLoop();
  if (!offLoop) co_return NetAction_BlockAndReset;
  co_return DataNotLoggedIn(context, record, data);
}

NetAction CLoginGate::DataNotLoggedIn(FilterContext& context, CConnectionRecord& record,
                                      const CStreamBuffer& data) {
  const std::uint16_t port = record.m_port;
  FilterLog(L"Client app NOT logged in");
  CMyClientInterface& client = context.Client();
  const bool showing = IsClientShowingLogin(client);
  if (record.m_address == kLocalHost) return NetAction_Allow;

  if (port == kHttpPort) {
    const std::string_view text = data.GetText();
    if (text.find("GET") == std::string::npos) {
      FilterLogLazy(
          [&] { return L"Client not logged in, so blocking outbound inspect not a HTTP GET " + record.Dump(); });
      return NetAction_BlockAndReset;
    }
    const std::string url = RebuildRequestURL(text, false);
    record.SetUrl(url);
    if (IsUrlBelow(url, context.DeniedBaseUrl())) {
      record.m_alwaysAllow = true;
      FilterLog(L"This is our own connection");
      return HandleMetroModeLogin(context, record, url, data);
    }
    if (!showing && InMetroMode(client) && IsSupportedMetroBrowser(record.m_app)) {
      context.Answers().RedirectToLoginPage(record, url, port);
      FilterLogLazy([&] { return L"Redirecting this connection to Win8 Metro login " + record.Dump(); });
    } else {
      context.Answers().RedirectToDeniedPage(record, url, port, "norapp");
      FilterLogLazy([&] { return L"Marking this HTTP connection to go to website denied. " + record.Dump(); });
    }
    // The request goes out; the recorded answer takes the place of the
    // server's.
    return NetAction_Allow;
  }

  const FilterSettings& settings = context.Settings();
  const std::wstring name = context.Sites().GetSiteName(record.m_address);
  FilterLogDetail(L"Domain name in HandleInspectOutboundLogin:", name);
  if (ContainsNoCase(name, settings.webDomain) || record.m_address == settings.webServiceAddress) {
    return NetAction_Allow;
  }
  return NetAction_BlockAndReset;
}

bool CLoginGate::IsMetroLoginForm(const FilterContext& context, std::string_view url, const CStreamBuffer& data) {
  return IsUrlBelow(url, context.DeniedBaseUrl()) && data.GetText().starts_with("GET /browserlogin.php?");
}

NetAction CLoginGate::HandleMetroModeLogin(FilterContext& context, CConnectionRecord& record, std::string_view url,
                                           const CStreamBuffer& data) {
  const std::string_view text = data.GetText();
  if (!IsMetroLoginForm(context, url, data)) return NetAction_Allow;
  const std::string user = GetQueryParameter(text, "u");
  if (user.empty()) return NetAction_Allow;
  const std::string password = GetQueryParameter(text, "p");
  const std::string remember = GetQueryParameter(text, "r");
  const std::string message = GetQueryParameter(text, "msg");

  // The credentials go to the client, never on to the server: both values
  // are replaced wherever they stand. The longer one first, so that a
  // password containing the user name (or the other way round) leaves no
  // piece of itself behind.
  std::string rewritten(text);
  if (password.size() > user.size()) {
    ReplaceAll(rewritten, password, "0");
    ReplaceAll(rewritten, user, "0");
  } else {
    ReplaceAll(rewritten, user, "0");
    ReplaceAll(rewritten, password, "0");
  }
  std::string status;
  context.Client().MetroLogin(PercentDecode(user), PercentDecode(password), remember, status);
  ReplaceAll(rewritten, message, status);

  FilterLogDetailAnsi(L"HandleMetroModeLogin:", rewritten);
  record.SetRedirectStream(NetAction_Redirect, CR_WebRequest, rewritten, record.m_port, "");
  return NetAction_Redirect;
}

}  // namespace core::service
