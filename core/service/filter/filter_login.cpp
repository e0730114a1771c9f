// The login gate: before a user's rules apply, the user has to be logged in
// to the client program (unless the client is disabled or logs in by
// itself). A user who is not logged in reaches the login path only: plain
// HTTP ends on the login or denied page, other connections are blocked, a
// few addresses of the product stay open, and the login form of the metro
// browser is carried out here and passed on.
#include <string>

#include "common/text/conversions.h"
#include "core/service/filter/filter.h"
#include "core/service/filter/filter_log.h"
#include "core/service/filter/http_head.h"
#include "core/service/helpers/core_text.h"
#include "core/service/helpers/core_url.h"

namespace core::service {
namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;
constexpr wchar_t kLocalHost[] = L"127.0.0.1";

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

bool CFilter::WillClientPromptForLogin() {
  FilterLog(L"CFilter::WillClientPromptForLogin()");
  std::int32_t state = client_->CachedClientState();
  // One question at most: when it gets no answer, asking again within the
  // same decision would only wait (and try to start the client) once more.
  if (state != ClientState_LoggedIn && state != ClientState_LoggedOut && state != ClientState_LoginWindow) {
    state = client_->GetClientState();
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
  if (client_->DoesUserNeedToLoginManually()) {
    FilterLog(L"m_ClientInterface.DoesUserNeedToLoginManually()");
    return true;
  }
  FilterLog(L"No condition was success");
  return false;
}

bool CFilter::IsClientShowingLogin() {
  const std::int32_t state = client_->CachedClientState();
  if (state == ClientState_LoginWindow) return true;
  return state == ClientState_Unknown && client_->GetClientState() == ClientState_LoginWindow;
}

bool CFilter::PromptForDesktopLoginAndWait() {
  if (IsClientShowingLogin()) {
    FilterLog(L"Client is prompting for user creditials.");
    return false;
  }
  // Counted, not flagged: several connections may wait for one login, and
  // refreshes stay off until the last of them is back.
  ++loginPromptsWaiting_;
  const bool loggedIn = client_->ClientLogin();
  --loginPromptsWaiting_;
  if (loggedIn) FilterLog(L"m_ClientInterface.ClientLogin()");
  return loggedIn;
}

bool CFilter::IsMetroModeSupported() {
  if (metroSupport_.load() == -1) {
    const bool supported = client_->SupportsMetroMode();
    FilterLog(supported ? L"This version of Windows supports Metro mode!"
                        : L"This version of Windows does NOT support Metro mode");
    metroSupport_.store(supported ? 1 : 0);
  }
  return metroSupport_.load() == 1;
}

bool CFilter::InMetroMode() { return IsMetroModeSupported() && client_->IsInMetroMode(); }

NetAction CFilter::HandleConnectOutboundLogin(const ConnectionRecordPtr& record, std::uint64_t id,
                                              std::wstring_view address, std::uint16_t port) {
  const ConnectionRecordPtr rec = Decided(record);
  FilterLog(L"HandleConnectOutboundLogin");
  if (rec->m_alwaysAllow) {
    FilterLog(L"Always allowing");
    return NetAction_Allow;
  }
  if (!WillClientPromptForLogin()) {
    RefreshIfNeverRefreshed();
    FilterLog(L"Continue processing the connection in filter");
    return NetAction_Continue;
  }

  FilterLog(L"Client app NOT logged in");
  const bool local = address == kLocalHost;
  const std::wstring name = sites_->GetSiteName(address);
  FilterLogDetail(L"Domain name :", name);
  if (address == settings_.webServiceAddress || ContainsNoCase(name, settings_.webDomain)) return NetAction_Allow;

  const auto dump = [&] { return rec->Dump(); };
  if (!IsClientShowingLogin()) {
    if (InMetroMode()) {
      FilterLog(L"***** In Metro Mode! *****");
      if (IsSupportedMetroBrowser(rec->m_app)) {
        FilterLog(L"We're in a supported metro browser");
        if (local) FilterLog(L"Local Host");
        FilterLog(port == kHttpPort ? L"Doing HTTP" : L"Allowing netAction for metro mode");
        return NetAction_Allow;
      }
      FilterLog(L"Not supporte browser");
      client_->ShowToast(static_cast<LONGLONG>(id));
      return NetAction_Allow;
    }
    FilterLog(L"For desktop mode");
    if (port != kHttpPort && port != kHttpsPort) {
      FilterLogLazy([&] { return L"Blocking some non-HTTP connection " + dump(); });
      return NetAction_BlockAndReset;
    }
    if (port == kHttpsPort) {
      FilterLog(L"For SSL connection");
      client_->NotifyUserOfSSLBlock(static_cast<LONGLONG>(id));
      // The client then shows its login window.
      if (!IsClientShowingLogin()) client_->ClientLogin(static_cast<LONGLONG>(id));
      return NetAction_BlockAndReset;
    }
    if (PromptForDesktopLoginAndWait()) {
      RefreshIfNeverRefreshed();
      FilterLog(L"Continue processing the connection in filter");
      return NetAction_Continue;
    }
    FilterLog(L"User didn't log, but allowing due to HTTP");
    return NetAction_Allow;
  }

  FilterLog(L"Client is prompting for user creditials.");
  if (port != kHttpPort && port != kHttpsPort) {
    if (local) {
      FilterLog(L"Allowing local host to user");
      return NetAction_Allow;
    }
    FilterLogLazy([&] { return L"Blocking some non-HTTP connection " + dump(); });
    return NetAction_BlockAndReset;
  }
  if (port == kHttpsPort) {
    FilterLog(L"SSL connection is not allowed, so blocking it");
    return NetAction_BlockAndReset;
  }
  FilterLog(L"User didn't log, but allowing due to HTTP");
  return NetAction_Allow;
}

NetAction CFilter::HandleConnectInboundLogin(const ConnectionRecordPtr& record) {
  const ConnectionRecordPtr rec = Decided(record);
  if (rec->m_alwaysAllow) {
    FilterLog(L"Always allowing");
    return NetAction_Allow;
  }
  if (!WillClientPromptForLogin()) {
    RefreshIfNeverRefreshed();
    return NetAction_Continue;
  }
  // Inbound connections of a user who is not logged in are left alone.
  return NetAction_Allow;
}

NetAction CFilter::HandleInspectOutboundLogin(const ConnectionRecordPtr& record, const CStreamBuffer& data,
                                              std::wstring_view address, std::uint16_t port) {
  const ConnectionRecordPtr rec = Decided(record);
  FilterLog(L"HandleInspectOutboundLogin");
  if (rec->m_alwaysAllow) {
    FilterLog(L"Always Allowed");
    if (port == kHttpPort) return HandleMetroModeLogin(rec, rec->Url(), data, port);
    return NetAction_Allow;
  }
  if (!WillClientPromptForLogin()) {
    RefreshIfNeverRefreshed();
    return NetAction_Continue;
  }

  FilterLog(L"Client app NOT logged in");
  const bool showing = IsClientShowingLogin();
  if (address == kLocalHost) return NetAction_Allow;

  if (port == kHttpPort) {
    const std::string& text = data.GetText();
    if (text.find("GET") == std::string::npos) {
      FilterLogLazy([&] { return L"Client not logged in, so blocking outbound inspect not a HTTP GET " + rec->Dump(); });
      return NetAction_BlockAndReset;
    }
    const std::string url = RebuildRequestURL(text, false);
    rec->SetUrl(url);
    if (IsUrlBelow(url, deniedBaseUrl_)) {
      rec->m_alwaysAllow = true;
      FilterLog(L"This is our own connection");
      return HandleMetroModeLogin(rec, url, data, port);
    }
    if (!showing && InMetroMode() && IsSupportedMetroBrowser(rec->m_app)) {
      RedirectToLoginPage(rec, url, port);
      FilterLogLazy([&] { return L"Redirecting this connection to Win8 Metro login " + rec->Dump(); });
    } else {
      RedirectToDeniedPage(rec, url, port, "norapp");
      FilterLogLazy([&] { return L"Marking this HTTP connection to go to website denied. " + rec->Dump(); });
    }
    // The request goes out; the recorded answer takes the place of the
    // server's.
    return NetAction_Allow;
  }

  const std::wstring name = sites_->GetSiteName(address);
  FilterLogDetail(L"Domain name in HandleInspectOutboundLogin:", name);
  if (ContainsNoCase(name, settings_.webDomain) || address == settings_.webServiceAddress) return NetAction_Allow;
  return NetAction_BlockAndReset;
}

NetAction CFilter::HandleMetroModeLogin(const ConnectionRecordPtr& record, std::string_view url,
                                        const CStreamBuffer& data, std::uint16_t port) {
  const std::string& text = data.GetText();
  if (!IsUrlBelow(url, deniedBaseUrl_) || !text.starts_with("GET /browserlogin.php?")) return NetAction_Allow;
  const std::string user = GetQueryParameter(text, "u");
  if (user.empty()) return NetAction_Allow;
  const std::string password = GetQueryParameter(text, "p");
  const std::string remember = GetQueryParameter(text, "r");
  const std::string message = GetQueryParameter(text, "msg");

  // The credentials go to the client, never on to the server: both values
  // are replaced wherever they stand. The longer one first, so that a
  // password containing the user name (or the other way round) leaves no
  // piece of itself behind.
  std::string rewritten = text;
  if (password.size() > user.size()) {
    ReplaceAll(rewritten, password, "0");
    ReplaceAll(rewritten, user, "0");
  } else {
    ReplaceAll(rewritten, user, "0");
    ReplaceAll(rewritten, password, "0");
  }
  std::string status;
  client_->MetroLogin(PercentDecode(user), PercentDecode(password), remember, status);
  ReplaceAll(rewritten, message, status);

  FilterLogDetailAnsi(L"HandleMetroModeLogin:", rewritten);
  Decided(record)->SetRedirectStream(NetAction_Redirect, CR_WebRequest, rewritten, port, "");
  return NetAction_Redirect;
}

}  // namespace core::service
