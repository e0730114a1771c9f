// CConnectRules: what a new connection of a user past the login gate gets:
// application blocking ("AR:" report, "AB:" question), the SSL site check
// for outbound port 443, and the connect redirects (encrypted search to the
// no-SSL search host, mail ports to the user's mail proxy).
#pragma once

#include "core/service/connection/connection_record.h"
#include "core/service/connection/net_action.h"
#include "core/service/filter/filter_part.h"

namespace core::service {


class CConnectRules : public CFilterPart {
 public:
  using CFilterPart::CFilterPart;

  // Application blocking, then the SSL site check (outbound only).
  NetAction ShouldBlockConnection(CConnectionRecord& record, bool outbound);
  // NetAction_Allow, or NetAction_Redirect with the target on the record
  // (NetAction_BlockAndReset for mail that has no proxy to go to).
  NetAction ShouldRedirectConnection(CConnectionRecord& record);

 private:
  NetAction ApplyApplicationBlock(CConnectionRecord& record);
  NetAction ShouldBlockSSLConnection(CConnectionRecord& record, bool outbound);
  NetAction ShouldRedirectSSLSearch(CConnectionRecord& record, bool loggedIn);
  // The record must be held by a ConnectionRecordPtr: the proxy keeps it.
  NetAction ShouldRedirectEmailPort(CConnectionRecord& record, bool loggedIn);
  bool LoggedInForRedirect();
};

}  // namespace core::service
