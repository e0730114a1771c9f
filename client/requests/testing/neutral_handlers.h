// Request handlers for tests and benchmarks that care about one kind of
// request: nothing is blocked or recorded, an extended command answers
// "PX:ok" and a URL is allowed. Override what the test looks at.
#pragma once

#include <string>

#include "client/requests/request_protocol.h"

namespace client::requests::testing {

class NeutralHandlers : public RequestHandlers {
 public:
  bool CheckProgram(const std::wstring&, const std::wstring&) override { return false; }
  void RecordProgramRun(const std::wstring&, const std::wstring&) override {}
  bool CheckProtocol(const std::wstring&) override { return false; }
  bool GetEmailControlState() override { return false; }
  bool IsBlockedEmailAccount(const std::wstring&) override { return false; }
  bool CheckEmailCorrespondent(const std::wstring&, bool) override { return false; }
  std::wstring ProcessExtended(const std::wstring&) override { return L"PX:ok"; }
  int CheckSite(const std::wstring&, std::wstring&) override { return 0; }
};

}  // namespace client::requests::testing
