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
#include "core/service/filter/filter_part.h"

namespace core::service {


class CLoginGate : public CFilterPart {
 public:
  using CFilterPart::CFilterPart;

  // Each answers NetAction_Continue when the user's rules decide on (the
  // user is logged in, or needs not be), else the gate's own verdict. A
  // user the kept client state shows logged in (or a disabled client), with
  // the first refresh of the lists claimed, passes without a question;
  // anything else the gate asks is waited for off the loop.
  Decision<NetAction> OnConnectOutbound(CConnectionRecord& record, DecisionRoad& road);
  Decision<NetAction> OnConnectInbound(CConnectionRecord& record, DecisionRoad& road);
  Decision<NetAction> OnOutboundData(CConnectionRecord& record, const CStreamBuffer& data, DecisionRoad& road);

  // True: the user has to log in before filtering goes on.
  bool WillClientPromptForLogin();
  bool IsClientShowingLogin();
  // Asks the client to log the user in and waits; true when they did.
  bool PromptForDesktopLoginAndWait();
  bool IsMetroModeSupported();
  // True while PromptForDesktopLoginAndWait waits (a refresh then keeps off).
  bool LoginPromptWaiting() const { return m_loginPromptsWaiting.load() > 0; }

 private:
  // Whether the user has to log in: from the kept state when it lets the
  // user in, else asked (WillClientPromptForLogin) off the loop.
  Decision<bool> MustLogIn(DecisionRoad& road);
  // The user may go on: the first refresh of the lists runs (off the loop)
  // unless claimed already. False when the decision cannot leave the loop.
  Decision<bool> PassTheGate(DecisionRoad& road);
  // What a new outbound connection of a user who is not logged in gets
  // (the table); waited.
  NetAction ConnectNotLoggedIn(CConnectionRecord& record);
  // What an outbound chunk of a user who is not logged in gets; waited.
  NetAction DataNotLoggedIn(CConnectionRecord& record, const CStreamBuffer& data);
  bool InMetroMode();
  // True when `data` is the login form the product's login page sends from
  // the metro browser.
  bool IsMetroLoginForm(std::string_view url, const CStreamBuffer& data) const;
  // Carries out that login form: NetAction_Redirect with the rewritten
  // request on the record, or NetAction_Allow. Waited.
  NetAction HandleMetroModeLogin(CConnectionRecord& record, std::string_view url, const CStreamBuffer& data);

  std::atomic<int> m_metroSupport{-1};         // -1 not asked, 0 no, 1 yes
  std::atomic<int> m_loginPromptsWaiting{0};  // PromptForDesktopLoginAndWait calls in progress
};

}  // namespace core::service
