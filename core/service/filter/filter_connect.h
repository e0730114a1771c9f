// CConnectRules: what a new connection of a user past the login gate gets:
// application blocking ("AR:" report, "AB:" question), the SSL site check
// for outbound port 443, and the connect redirects (encrypted search to the
// no-SSL search host, mail ports to the user's mail proxy).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/service/connection/connection_record.h"
#include "core/service/connection/net_action.h"
#include "core/service/filter/decision.h"
#include "core/service/filter/decision_road.h"
#include "core/service/filter/filter_context.h"

namespace core::service {

class CConnectRules {
 public:
  CConnectRules() = default;
  CConnectRules(const CConnectRules&) = delete;
  CConnectRules& operator=(const CConnectRules&) = delete;

  // Application blocking ("AR:" report, "AB:" question), then the SSL site
  // check (outbound only, asked off the loop).
  Decision<NetAction> ShouldBlockConnection(FilterContext& context, CConnectionRecord& record, bool outbound,
                                            DecisionRoad& road);
  // True when ShouldRedirectConnection may ask the client or fetch a
  // certificate for a new connection to `port`: only these ports can be
  // redirected (outbound 443 and the mail ports).
  static bool RedirectMayWait(bool outbound, std::uint16_t port);
  // NetAction_Allow, or NetAction_Redirect with the target on the record
  // (NetAction_BlockAndReset for mail that has no proxy to go to).
  NetAction ShouldRedirectConnection(FilterContext& context, CConnectionRecord& record);
  // An encrypted connection's ClientHello (any port): the site by the name
  // the program asked for, then by the certificate the server gives for it;
  // without a name by the address (port 443's was decided at the connect).
  // "PX:categorizessl" is waited for (off the loop); the certificate is
  // not (DecisionRoad::Fetch). NetAction_BlockAndReset for a block or a
  // hello that cannot be read. `hello` lives while the decision runs.
  Decision<NetAction> DecideTlsHello(FilterContext& context, CConnectionRecord& record, std::string_view hello,
                                     DecisionRoad& road);

 private:
  // The program's file name in the record's path (after its last "/" or
  // "\"); nullopt for a bare name, which is no program the client knows.
  static std::optional<std::wstring_view> ProgramFile(const CConnectionRecord& record);
  // What a block of the program does to the record (and to the process).
  NetAction BlockApplication(FilterContext& context, CConnectionRecord& record);
  // After application blocking let the connection pass.
  Decision<NetAction> AfterApplicationBlock(FilterContext& context, CConnectionRecord& record, bool outbound,
                                            DecisionRoad& road);
  // Off the loop already ("PX:categorizessl" is waited for).
  Decision<NetAction> ShouldBlockSSLConnection(FilterContext& context, CConnectionRecord& record, bool outbound,
                                               DecisionRoad& road);
  // The site question about the address's certificate name (or the address
  // itself, when it stands for names); true when blocked.
  Decision<bool> AskAboutEncryptedSite(FilterContext& context, CConnectionRecord& record,
                                       std::string_view serverName, DecisionRoad& road);
  // The name the certificate of the record's server gives for `serverName`
  // (none when empty), or the address: fetched without a thread waiting for
  // it where the road allows.
  static Decision<std::wstring> CertificateName(FilterContext& context, const CConnectionRecord& record,
                                                std::string_view serverName, DecisionRoad& road);
  // The site question about an encrypted site: a block records the
  // denied-page answer and notifies the user.
  Decision<bool> AskEncrypted(FilterContext& context, CConnectionRecord& record, std::string url,
                              DecisionRoad& road);
  NetAction ShouldRedirectSSLSearch(FilterContext& context, CConnectionRecord& record, bool loggedIn);
  // The record must be held by a ConnectionRecordPtr: the proxy keeps it.
  NetAction ShouldRedirectEmailPort(FilterContext& context, CConnectionRecord& record, bool loggedIn);
  static bool LoggedInForRedirect(CMyClientInterface& client);
};

}  // namespace core::service
