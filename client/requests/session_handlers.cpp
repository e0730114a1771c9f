// The request handlers of the logged-in user's session.
#include <chrono>

#include "client/requests/extended_commands.h"
#include "client/requests/program_history.h"
#include "client/requests/request_protocol.h"
#include "client/requests/session_agency.h"
#include "client/requests/session_extended.h"
#include "client/requests/url_decision.h"
#include "client/settings/session_facade.h"
#include "platform/pipe/held_answers.h"

namespace client::requests {
namespace {

class SessionHandlers final : public RequestHandlers {
 public:
  bool CheckProgram(const std::wstring& program, const std::wstring& description) override {
    return settings::Session_CheckProgram(program, description);
  }
  void RecordProgramRun(const std::wstring& description, const std::wstring& path) override {
    static ProgramHistoryFile history(ProgramHistoryPath());
    if (!history.Path().empty()) history.RecordProgram(description, path);
  }
  bool CheckProtocol(const std::wstring& text) override { return settings::Session_CheckProtocol(text); }
  bool GetEmailControlState() override { return settings::Session_GetEmailControlState(); }
  bool IsBlockedEmailAccount(const std::wstring& account) override {
    return settings::Session_IsBlockedEmailAccount(account);
  }
  bool CheckEmailCorrespondent(const std::wstring& address, bool inbound) override {
    return settings::Session_CheckEmailCorrespondent(address, inbound);
  }
  std::wstring ProcessExtended(const std::wstring& body) override {
    // Some extended commands wait for the member or the web service; none
    // is frequent: an answer held for this one's never waits for it.
    platform::pipe::SendHeldAnswers();
    return client::requests::ProcessExtended(body, SessionExtendedServices());
  }
  int CheckSite(const std::wstring& url, std::wstring& extra) override {
    // The video site's feed and the categorisation server are asked outside
    // the session's lock, and the server within one budget for the whole
    // question, so that the core (which waits 15 seconds) gets an answer.
    const auto deadline = std::chrono::steady_clock::now() + kCategorizeBudget;
    return settings::Session_CheckSite(
        url, extra, [](const std::wstring& u) { return LookUpVideoPages(u); },
        [deadline](const std::wstring& page) { return CategorizePage(page, deadline); });
  }
};

}  // namespace

RequestHandlers& SessionRequestHandlers() {
  static SessionHandlers handlers;
  return handlers;
}

}  // namespace client::requests
