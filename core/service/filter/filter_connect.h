// CConnectRules: what a new connection of a user past the login gate gets:
// application blocking ("AR:" report, "AB:" question), the SSL site check
// for outbound port 443, and the connect redirects (encrypted search to the
// no-SSL search host, mail ports to the user's mail proxy).
#pragma once

#include <optional>
#include <string_view>

#include "core/service/connection/connection_record.h"
#include "core/service/connection/net_action.h"
#include "core/service/filter/decision.h"
#include "core/service/filter/decision_road.h"
#include "core/service/filter/filter_part.h"

namespace core::service {


class CConnectRules : public CFilterPart {
 public:
  using CFilterPart::CFilterPart;

  // Application blocking ("AR:" report, "AB:" question), then the SSL site
  // check (outbound only, asked off the loop).
  Decision<NetAction> ShouldBlockConnection(CConnectionRecord& record, bool outbound, DecisionRoad& road);
  // True when ShouldRedirectConnection may ask the client or fetch a
  // certificate for a new connection to `port`: only these ports can be
  // redirected (outbound 443 and the mail ports).
  static bool RedirectMayWait(bool outbound, std::uint16_t port);
  // NetAction_Allow, or NetAction_Redirect with the target on the record
  // (NetAction_BlockAndReset for mail that has no proxy to go to).
  NetAction ShouldRedirectConnection(CConnectionRecord& record);
  // An encrypted connection's ClientHello (any port): the site by the name
  // the program asked for, then by the certificate the server gives for it;
  // without a name by the address (port 443's was decided at the connect).
  // Waited; NetAction_BlockAndReset for a block or a hello that cannot be
  // read.
  NetAction DecideTlsHello(CConnectionRecord& record, std::string_view hello);

 private:
  // The program's file name in the record's path (after its last "/" or
  // "\"); nullopt for a bare name, which is no program the client knows.
  static std::optional<std::wstring_view> ProgramFile(const CConnectionRecord& record);
  // What a block of the program does to the record (and to the process).
  NetAction BlockApplication(CConnectionRecord& record);
  // After application blocking let the connection pass.
  Decision<NetAction> AfterApplicationBlock(CConnectionRecord& record, bool outbound, DecisionRoad& road);
  NetAction ShouldBlockSSLConnection(CConnectionRecord& record, bool outbound);
  // The site question about the address's certificate name (or the address
  // itself, when it stands for names); true when blocked.
  bool AskAboutEncryptedSite(CConnectionRecord& record, std::string_view serverName);
  // The site question about an encrypted site; a block notifies the user.
  bool AskEncrypted(CConnectionRecord& record, const std::string& url);
  NetAction ShouldRedirectSSLSearch(CConnectionRecord& record, bool loggedIn);
  // The record must be held by a ConnectionRecordPtr: the proxy keeps it.
  NetAction ShouldRedirectEmailPort(CConnectionRecord& record, bool loggedIn);
  bool LoggedInForRedirect();
};

}  // namespace core::service
