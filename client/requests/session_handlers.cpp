// The request handlers of the logged-in user's session.
#include "client/requests/extended_commands.h"
#include "client/requests/request_protocol.h"
#include "client/settings/session_facade.h"

namespace client::requests {
namespace {

class SessionHandlers final : public RequestHandlers {
 public:
  bool CheckProgram(const std::wstring& program, const std::wstring& description) override {
    return settings::Session_CheckProgram(program, description);
  }
  // Runs are kept by the program history, which this client does not have
  // yet; the report is acknowledged all the same.
  void RecordProgramRun(const std::wstring&, const std::wstring&) override {}
  bool CheckProtocol(const std::wstring& text) override { return settings::Session_CheckProtocol(text); }
  bool GetEmailControlState() override { return settings::Session_GetEmailControlState(); }
  bool IsBlockedEmailAccount(const std::wstring& account) override {
    return settings::Session_IsBlockedEmailAccount(account);
  }
  bool CheckEmailCorrespondent(const std::wstring& address, bool inbound) override {
    return settings::Session_CheckEmailCorrespondent(address, inbound);
  }
  std::wstring ProcessExtended(const std::wstring& body) override { return requests::ProcessExtended(body); }
  int CheckSite(const std::wstring& url, std::wstring& extra) override {
    return settings::Session_CheckSite(url, extra);
  }
};

}  // namespace

RequestHandlers& SessionRequestHandlers() {
  static SessionHandlers handlers;
  return handlers;
}

}  // namespace client::requests
