// The site question of a decision: whether the user's client blocks a URL
// for the connection, asked on the decision's road (decision_road.h): with a
// callback from a loop, waited where the road may wait.
#pragma once

#include <string>

#include "core/service/connection/connection_record.h"
#include "core/service/filter/decision.h"
#include "core/service/filter/decision_road.h"

namespace core::service {

class CMyClientInterface;

// The site question's answer: on a block, the client's reason.
struct SiteAnswer {
  bool block = false;
  std::string reason;
};

// Asks `client` about `url` (ANSI) for the record's connection. `url` must
// outlive the decision's wait for it.
Decision<SiteAnswer> AskSite(CMyClientInterface& client, const CConnectionRecord& record, const std::string& url,
                             DecisionRoad& road);

}  // namespace core::service
