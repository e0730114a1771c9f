// A scripted stand-in for the extended commands' services: answers what a
// test sets and records every call as one line ("name arg|arg").
#pragma once

#include <string>
#include <vector>

#include "client/requests/extended_services.h"
#include "client/usagelog/usage_record.h"

namespace client::requests::testing {

class FakeExtendedServices : public ExtendedServices {
 public:
  // Answers.
  bool disabled = false;
  bool yes = false;  // every yes/no question and every order's success
  std::wstring user = L"*";
  std::wstring list;  // every list and rules text
  SearchTermsView searchTerms;
  bool markedLoggedOut = false;
  bool loggedIn = false;
  bool loginSucceeds = false;  // EnsureLoggedIn and the metro login log in
  int clientState = kClientStateLoginWindow;
  std::wstring statusText;
  // The code the core takes as the current access code; empty: none.
  std::wstring accessCode;
  bool listFiles = false;
  std::filesystem::path listFolder;
  std::wstring certificateUrl;
  std::wstring searchAddress;
  std::uint32_t clock = 4242;

  std::vector<std::wstring> calls;
  // A submitted record's fields, flattened so a test can compare them.
  struct Record {
    usagelog::UsageLogKind kind = usagelog::UsageLog_None;
    std::wstring user;
    std::int64_t time = 0;
    bool blocked = false, inbound = false;
    std::wstring item, detail;  // URL or peer; word, keyword U+0001 data, or message
  };
  std::vector<Record> records;

  bool IsFilteringDisabled() override { return disabled; }
  std::wstring GetUserName() override { return user; }
  bool IsLogViewAllowed() override { return Ask(L"logviewallowed"); }
  bool ShouldCategorizeSSL() override { return Ask(L"categorizessl"); }
  bool IsSaveLoginOn() override { return Ask(L"saveloginon"); }
  bool IsPopupBlockerOn() override { return Ask(L"popupblocker"); }
  bool IsBadWord(const std::wstring& word) override { return Ask(L"isbadword " + word); }
  std::wstring GetEmailClientList() override { return List(L"emailclients"); }
  std::wstring GetBadWordList() override { return List(L"badwords"); }
  std::wstring GetPrivacyDataList() override { return List(L"privacydata"); }
  std::wstring GetPacketRules() override { return List(L"packetrules"); }
  std::wstring GetPacketWatchList() override { return List(L"packetwatch"); }
  SearchTermsView GetSearchTerms() override {
    calls.push_back(L"searchterms");
    return searchTerms;
  }
  bool AddBlockSite(const std::wstring& site, bool global) override {
    return Ask(std::wstring(global ? L"blockglob " : L"blocksite ") + site);
  }
  bool AddAllowSite(const std::wstring& site, const std::wstring& adminUser, const std::wstring& adminPassword,
                    bool global) override {
    return Ask(std::wstring(global ? L"allowglob " : L"allowsite ") + site + L"|" + adminUser + L"|" + adminPassword);
  }
  void Logout() override { calls.push_back(L"logout"); }
  void LogoutAndForget() override { calls.push_back(L"logoutandforget"); }
  void CheckForUpdates() override { calls.push_back(L"checkforupdates"); }
  std::uint32_t ClientClock() override { return clock; }
  void SubmitUsageLog(const usagelog::CUsageLogRequest& record) override {
    calls.push_back(L"usagelog");
    Record r;
    r.kind = record.Kind(), r.user = record.GetUserName(), r.time = record.Time();
    if (auto* k = dynamic_cast<const usagelog::CUsageLogRequestKeyword*>(&record)) {
      r.blocked = k->m_blocked, r.item = k->m_url.raw, r.detail = k->m_word;
    } else if (auto* p = dynamic_cast<const usagelog::CUsageLogRequestPost*>(&record)) {
      r.item = p->m_url.raw, r.detail = p->m_keyword + L'\u0001' + p->m_data;
    } else if (auto* m = dynamic_cast<const usagelog::CUsageLogRequestIM*>(&record)) {
      r.inbound = m->m_inbound, r.item = m->m_peer, r.detail = m->m_message;
    }
    records.push_back(std::move(r));
  }

  bool IsMarkedLoggedOut() override { return markedLoggedOut; }
  void ClearLastLoginAction() override { calls.push_back(L"clearlastloginaction"); }
  bool IsLoggedIn() override { return loggedIn; }
  void RequestLoginDialog() override { calls.push_back(L"logindialog"); }
  bool EnsureLoggedIn() override {
    calls.push_back(L"ensureloggedin");
    if (loginSucceeds) LogIn();
    return loggedIn;
  }
  int GetClientState() override { return clientState; }
  void SetPendingLogin(const std::wstring& u, const std::wstring& p, bool option) override {
    calls.push_back(L"pendinglogin " + u + L"|" + p + L"|" + (option ? L"true" : L"false"));
  }
  void SendMetroLogin() override {
    calls.push_back(L"metrologinmessage");
    if (loginSucceeds) LogIn();
  }
  std::wstring GetLoginStatusText() override { return statusText; }

  bool SupportsMetroMode() override { return Ask(L"supportsmetro"); }
  bool IsInMetroMode() override { return Ask(L"inmetro"); }
  std::wstring GetProductName() override { return L"Kinshield"; }
  std::wstring GetShortProductName() override { return L"KS"; }
  std::wstring FormatStringResource(int id, const std::wstring& argument) override {
    return std::to_wstring(id) + L":" + argument;
  }
  void ShowNote(const std::wstring& title, const std::wstring& text) override {
    calls.push_back(L"note " + title + L"|" + text);
  }
  void HideAllWindows() override { calls.push_back(L"hideallwindows"); }
  void ShowAdmin(bool autoLogin) override { calls.push_back(autoLogin ? L"admin autologin" : L"admin"); }
  void ShowLogViewer() override { calls.push_back(L"logviewer"); }
  void PickProgramToBlock() override { calls.push_back(L"pickprogram"); }
  void BlockKeyword() override { calls.push_back(L"blockkeyword"); }
  void ShowTimeRemainingNote() override { calls.push_back(L"timeremaining"); }
  void ShowTimeExtend() override { calls.push_back(L"timeextend"); }

  bool IsAccessCodeRight(std::wstring_view code) override {
    calls.push_back(L"check code " + std::wstring(code));
    return !accessCode.empty() && code == accessCode;
  }
  void LogStatus(const std::wstring& text) override { calls.push_back(L"status " + text); }

  bool UseListFiles() override { return listFiles; }
  std::filesystem::path ListFileFolder() override { return listFolder; }
  std::wstring ResolveCertificateUrl(const std::wstring& host) override {
    calls.push_back(L"certificate " + host);
    return certificateUrl;
  }
  std::wstring ResolveSearchHostAddress() override {
    calls.push_back(L"searchhost");
    return searchAddress;
  }
  std::wstring WatchCommand(std::wstring_view command, std::wstring_view argument) override {
    calls.push_back(L"watch " + std::wstring(command) + L"|" + std::wstring(argument));
    return L"PX:req 0";
  }

 private:
  bool Ask(const std::wstring& call) {
    calls.push_back(call);
    return yes;
  }
  std::wstring List(const std::wstring& call) {
    calls.push_back(call);
    return list;
  }
  void LogIn() {
    loggedIn = true;
    clientState = kClientStateLoggedIn;
  }
};

}  // namespace client::requests::testing
