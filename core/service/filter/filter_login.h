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
#include "core/service/filter/filter_part.h"

namespace core::service {


class CLoginGate : public CFilterPart {
 public:
  using CFilterPart::CFilterPart;

  // Each answers NetAction_Continue when the user's rules decide on (the
  // user is logged in, or needs not be), else the gate's own verdict.
  NetAction OnConnectOutbound(CConnectionRecord& record);
  NetAction OnConnectInbound(CConnectionRecord& record);
  // The same for a caller that must not wait: true with `result` when the
  // gate decides with no question (the record is always allowed, or the
  // client said last that the user is logged in or that it is disabled, and
  // the first refresh is claimed), with the same lines; false with nothing
  // done otherwise.
  bool OnConnectWithoutQuestion(CConnectionRecord& record, bool outbound, NetAction& result);
  // True when a new connection's gate asks nothing (see above), judged
  // before there is a record.
  bool ConnectAsksNothing() const;
  NetAction OnOutboundData(CConnectionRecord& record, const CStreamBuffer& data);

  // True when OnOutboundData decides `data` without a question to the
  // client (and without waiting for a refresh).
  bool AsksNothing(const CConnectionRecord& record, const CStreamBuffer& data);

  // True: the user has to log in before filtering goes on.
  bool WillClientPromptForLogin();
  bool IsClientShowingLogin();
  // Asks the client to log the user in and waits; true when they did.
  bool PromptForDesktopLoginAndWait();
  bool IsMetroModeSupported();
  // True while PromptForDesktopLoginAndWait waits (a refresh then keeps off).
  bool LoginPromptWaiting() const { return m_loginPromptsWaiting.load() > 0; }

 private:
  bool InMetroMode();
  // Carries out the login form the product's login page sends from the
  // metro browser: NetAction_Redirect with the rewritten request on the
  // record, or NetAction_Allow.
  NetAction HandleMetroModeLogin(CConnectionRecord& record, std::string_view url, const CStreamBuffer& data);

  std::atomic<int> m_metroSupport{-1};         // -1 not asked, 0 no, 1 yes
  std::atomic<int> m_loginPromptsWaiting{0};  // PromptForDesktopLoginAndWait calls in progress
};

}  // namespace core::service
