// Request handlers for benchmarks of the URL road: a URL check goes to one
// member's decision; every other kind of request gets a fixed answer.
#pragma once

#include <string>

#include "client/requests/request_protocol.h"
#include "client/requests/url_decision.h"

namespace bench {

class DecisionHandlers : public client::requests::RequestHandlers {
 public:
  explicit DecisionHandlers(client::requests::UrlBlockingSettings& settings) : m_settings(settings) {}
  bool CheckProgram(const std::wstring&, const std::wstring&) override { return false; }
  void RecordProgramRun(const std::wstring&, const std::wstring&) override {}
  bool CheckProtocol(const std::wstring&) override { return false; }
  bool GetEmailControlState() override { return false; }
  bool IsBlockedEmailAccount(const std::wstring&) override { return false; }
  bool CheckEmailCorrespondent(const std::wstring&, bool) override { return false; }
  std::wstring ProcessExtended(const std::wstring&) override { return L"PX:ok"; }
  int CheckSite(const std::wstring& url, std::wstring& extra) override { return m_settings.CheckSite(url, extra); }

 private:
  client::requests::UrlBlockingSettings& m_settings;
};

}  // namespace bench
