// CClientInterfaceQuestions: the filter's questions answered by a user's
// CMyClientInterface, which this object owns. The question texts, the
// reading of the answers and the fall-backs are the client interface's, so
// every implementation asks and decides alike; what differs is only what
// carries the questions and what starts and stops it:
//   CPipeClientQuestions      the user's listener pipe (the service);
//   CScriptedClientQuestions  an in-process table of answers (tests, the
//                             replay tool, the benchmarks).
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "core/service/client/my_client_interface.h"
#include "core/service/filter/client_questions.h"

namespace core::service {

class CClientInterfaceQuestions : public IClientQuestions {
 public:
  // The client interface itself, for its owner's settings (time limits) and
  // for the requests that change its state.
  CMyClientInterface& Client() { return *client_; }

  std::int32_t CachedClientState() const override { return client_->CachedClientState(); }
  void SetClientState(std::int32_t state) override { client_->SetClientState(state); }
  std::int32_t GetClientState() override { return client_->GetClientState(); }
  bool DoesUserNeedToLoginManually() override { return client_->DoesUserNeedToLoginManually(); }
  void SetClientPath(std::wstring_view fullPath) override { client_->SetClientPath(fullPath); }

  bool ShouldBlockSite(LONGLONG connectionId, std::string_view url, std::string& reason) override {
    return client_->ShouldBlockSite(connectionId, url, reason);
  }
  void ShouldBlockSiteNoWait(LONGLONG connectionId, std::string_view url,
                             std::function<void(bool block, std::string reason)> done) override {
    client_->ShouldBlockSiteNoWait(connectionId, url, std::move(done));
  }
  bool ShouldBlockApplication(LONGLONG connectionId, std::uint16_t port, std::wstring_view exeFileName) override {
    return client_->ShouldBlockApplication(connectionId, port, exeFileName);
  }
  void ReportApplication(std::wstring_view exeFileName, std::wstring_view fullPath, std::uint16_t port) override {
    client_->ReportApplication(exeFileName, fullPath, port);
  }
  bool ShouldCategorizeSSL() override { return client_->ShouldCategorizeSSL(); }
  void NotifyUserOfSSLBlock(LONGLONG connectionId) override { client_->NotifyUserOfSSLBlock(connectionId); }
  bool IsEmailFilteringOn() override { return client_->IsEmailFilteringOn(); }
  bool ClientLogin() override { return client_->ClientLogin(); }
  void ClientLogin(LONGLONG connectionId) override { client_->ClientLogin(connectionId); }
  bool MetroLogin(std::string_view user, std::string_view password, std::string_view flag,
                  std::string& status) override {
    return client_->MetroLogin(user, password, flag, status);
  }
  bool SupportsMetroMode() override { return client_->SupportsMetroMode(); }
  bool IsInMetroMode() override { return client_->IsInMetroMode(); }
  void ShowToast(LONGLONG connectionId) override { client_->ShowToast(connectionId); }
  bool FetchList(std::string_view listName, std::string& list) override { return client_->FetchList(listName, list); }

  bool ShouldBlockProtocol(std::int32_t packetRuleId) override { return client_->ShouldBlockProtocol(packetRuleId); }
  bool ShouldMonitorProtocol(std::int32_t watchRuleId) override { return client_->ShouldMonitorProtocol(watchRuleId); }
  bool SendMonitorData(LONGLONG connectionId, bool inbound, std::int32_t protocolType,
                       std::span<const std::uint8_t> data, std::string& records) override {
    return client_->SendMonitorData(connectionId, inbound, protocolType, data, records);
  }
  bool LogBadWord(std::wstring_view text, std::wstring_view word) override { return client_->LogBadWord(text, word); }
  void LogHttpPOSTData(LONGLONG connectionId, std::wstring_view url, std::wstring_view first,
                       std::wstring_view second) override {
    client_->LogHttpPOSTData(connectionId, url, first, second);
  }
  bool ShouldBlockEmailAddress(bool incoming, std::wstring_view address) override {
    return client_->ShouldBlockEmailAddress(incoming, address);
  }
  bool ShouldBlockEmailAccount(std::wstring_view account) override {
    return client_->ShouldBlockEmailAccount(account);
  }
  ClientAnswerResult QueryClient(std::wstring_view request, std::wstring& answer) override {
    return client_->QueryClient(request, answer);
  }

 protected:
  explicit CClientInterfaceQuestions(std::unique_ptr<CMyClientInterface> client) : client_(std::move(client)) {}

 private:
  const std::unique_ptr<CMyClientInterface> client_;
};

}  // namespace core::service
