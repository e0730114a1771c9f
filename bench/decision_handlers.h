// Request handlers for benchmarks of the URL road: a URL check goes to one
// member's decision; every other kind of request gets a fixed answer.
#pragma once

#include <string>

#include "client/requests/request_protocol.h"
#include "client/requests/url_decision.h"
#include "client/requests/testing/neutral_handlers.h"

namespace bench {

class DecisionHandlers : public client::requests::testing::NeutralHandlers {
 public:
  explicit DecisionHandlers(client::requests::UrlBlockingSettings& settings) : m_settings(settings) {}
  int CheckSite(const std::wstring& url, std::wstring& extra) override { return m_settings.CheckSite(url, extra); }

 private:
  client::requests::UrlBlockingSettings& m_settings;
};

}  // namespace bench
