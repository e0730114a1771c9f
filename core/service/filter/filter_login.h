// CLoginGate: before a user's rules apply, the user has to be logged in to
// the client program (unless the client is disabled or logs in by itself).
// A user who is not logged in reaches the login path only: plain HTTP ends
// on the login or denied page, other connections are blocked, a few
// addresses of the product stay open, and the login form of the metro
// browser is carried out here and passed on. What a new connection of such
// a user gets is one table (filter_login.cpp).
#pragma once

#include <atomic>
#include <string_view>

#include "core/service/connection/connection_record.h"
#include "core/service/connection/net_action.h"
#include "core/service/connection/stream_buffer.h"
#include "core/service/filter/decision.h"
#include "core/service/filter/decision_road.h"
#include "core/service/filter/filter_context.h"

namespace core::service {

class CLoginGate {
 public:
  CLoginGate() = default;
  CLoginGate(const CLoginGate&) = delete;
  CLoginGate& operator=(const CLoginGate&) = delete;

  // Each answers NetAction_Continue when the user's rules decide on (the
  // user is logged in, or needs not be), else the gate's own verdict. A
  // user the kept client state shows logged in (or a disabled client), with
  // the first refresh of the lists claimed, passes without a question;
  // anything else the gate asks is waited for off the loop.
  Decision<NetAction> OnConnectOutbound(FilterContext& context, CConnectionRecord& record, DecisionRoad& road);
  Decision<NetAction> OnConnectInbound(FilterContext& context, CConnectionRecord& record, DecisionRoad& road);
  Decision<NetAction> OnOutboundData(FilterContext& context, CConnectionRecord& record, const CStreamBuffer& data,
                                     DecisionRoad& road);

  // True: the user of `client` has to log in before filtering goes on.
  static bool WillClientPromptForLogin(CMyClientInterface& client);

 private:
  static bool IsClientShowingLogin(CMyClientInterface& client);
  // Asks the client to log the user in and waits; true when they did.
  // Refreshes of the lists keep off meanwhile.
  static bool PromptForDesktopLoginAndWait(FilterContext& context);
  bool IsMetroModeSupported(CMyClientInterface& client);
  // Whether the user has to log in: from the kept state when it lets the
  // user in, else asked (WillClientPromptForLogin) off the loop.
  static Decision<bool> MustLogIn(CMyClientInterface& client, DecisionRoad& road);
  // The user may go on: the first refresh of the lists runs (off the loop)
  // unless claimed already. False when the decision cannot leave the loop.
  static Decision<bool> PassTheGate(CUserLists& lists, DecisionRoad& road);
  // What a new outbound connection of a user who is not logged in gets
  // (the table); waited.
  NetAction ConnectNotLoggedIn(FilterContext& context, CConnectionRecord& record);
  // What an outbound chunk of a user who is not logged in gets; waited.
  NetAction DataNotLoggedIn(FilterContext& context, CConnectionRecord& record, const CStreamBuffer& data);
  bool InMetroMode(CMyClientInterface& client);
  // True when `data` is the login form the product's login page sends from
  // the metro browser.
  static bool IsMetroLoginForm(const FilterContext& context, std::string_view url, const CStreamBuffer& data);
  // Carries out that login form: NetAction_Redirect with the rewritten
  // request on the record, or NetAction_Allow. Waited.
  static NetAction HandleMetroModeLogin(FilterContext& context, CConnectionRecord& record, std::string_view url,
                                        const CStreamBuffer& data);

  std::atomic<int> m_metroSupport{-1};  // -1 not asked, 0 no, 1 yes
};

// True when the program is the metro-capable browser (its path contains
// "IEXPLORE.EXE", case ignored).
bool IsSupportedMetroBrowser(std::wstring_view appPath);

}  // namespace core::service
