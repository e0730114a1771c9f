// Shared by the filter's tests: a filter of one user with the in-process
// scripted client, certificate names from a table, and recording stand-ins
// for the mail proxy and the firewall plug-in's connection list.
#pragma once

#include <cctype>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/service/connection/connection_record.h"
#include "core/service/filter/filter.h"
#include "platform/base/blocking_check.h"
#include "core/service/filter/testing/scripted_client_questions.h"

namespace core::service::testing {

using Rule = testkit::AnswerRule;
using Outcome = testkit::AnswerKind;

inline constexpr wchar_t kUserSid[] = L"S-1-22-1-4242";
inline constexpr char kDeniedHost[] = "denied.test";
inline constexpr char kDeniedBase[] = "http://denied.test";

using Match = testkit::AnswerMatch;

inline Rule Exact(std::wstring body, std::wstring reply, Outcome outcome = Outcome::Answer) {
  return Rule{Match::Exact, std::move(body), std::move(reply), outcome};
}
inline Rule Prefix(std::wstring prefix, std::wstring reply, Outcome outcome = Outcome::Answer) {
  return Rule{Match::Prefix, std::move(prefix), std::move(reply), outcome};
}
inline Rule Containing(std::wstring part, std::wstring reply, Outcome outcome = Outcome::Answer) {
  return Rule{Match::Contains, std::move(part), std::move(reply), outcome};
}

class RecordingMailProxy : public IFilterMailProxy {
 public:
  void ShutdownAllSockets() override { ++shutdowns; }
  void InitializeProxy(CMyClientInterface&) override {
    ++initializations;
    if (listensOnInitialization) listening = true;
  }
  std::uint16_t SmtpPort() const override { return listening ? 5600 : 0; }
  std::uint16_t Pop3Port() const override { return listening ? 5100 : 0; }
  void KeepConnection(const ConnectionRecordPtr& record) override {
    std::lock_guard guard(lock);
    kept.push_back(record);
  }
  std::atomic<int> shutdowns{0};
  std::atomic<int> initializations{0};
  // A real proxy has no ports before its first initialisation.
  std::atomic<bool> listening{true};
  bool listensOnInitialization = true;
  std::mutex lock;
  std::vector<ConnectionRecordPtr> kept;
};

class RecordingConnectionControl : public IConnectionControl {
 public:
  void RemoveWhitelisted() override { ++whitelistRemovals; }
  void BlockConnectionsByProcessId(std::uint64_t processId) override {
    std::lock_guard guard(lock);
    blockedProcesses.push_back(processId);
  }
  std::vector<std::uint64_t> Blocked() {
    std::lock_guard guard(lock);
    return blockedProcesses;
  }
  std::atomic<int> whitelistRemovals{0};
  std::mutex lock;
  std::vector<std::uint64_t> blockedProcesses;
};

// A loop's decision host for a test: what a decision moves off the loop is
// held until the test runs it (on its own thread, which may wait).
class HeldMover : public IDecisionMover {
 public:
  void MoveToWaitingThread(const std::wstring&, std::function<void(bool run)> rest) override {
    m_held.push_back(std::move(rest));
  }
  std::size_t Held() const { return m_held.size(); }
  // Runs what is held (and what that moves on in turn) with `run`.
  void RunAll(bool run = true) {
    while (!m_held.empty()) {
      std::function<void(bool)> rest = std::move(m_held.front());
      m_held.erase(m_held.begin());
      rest(run);
    }
  }

 private:
  std::vector<std::function<void(bool)>> m_held;
};

// Starts `decision` as a loop would (its thread marked as a loop's): its
// verdict lands in `verdict`, at once or when its answer or its move ends it.
inline void StartOnLoop(Decision<NetAction> decision, std::optional<NetAction>& verdict) {
  const platform::LoopThreadScope loop;
  if (std::optional<NetAction> now = decision.Start()) {
    verdict = now;
    return;
  }
  decision.Then([&verdict](NetAction given) { verdict = given; });
}

class FilterTest : public ::testing::Test {
 public:
  static ConnectionRecordPtr Record(std::uint64_t id, std::wstring address, std::uint16_t port,
                                    std::wstring app = L"/usr/bin/firefox", std::uint64_t pid = 1234) {
    return CreateConnectionRecord(id, kUserSid, address, port, app, pid, port == 443, nullptr);
  }

  // The denied answer the fixture's filter records (client kind none,
  // brand unset).
  static std::string DeniedAnswer(const std::string& site, const std::string& reason) {
    return "HTTP/1.1 302 Found\r\nLocation: http://denied.test/ksd.php?lang=en-US&affid=77&site=" + Encoded(site) +
           "&r=" + Encoded(reason) + "\r\n\r\n";
  }

  // A value in the denied or login page's query: every byte but letters,
  // digits and "-._~" as "%XX".
  static std::string Encoded(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
      if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        static const char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }

  static std::string Get(const std::string& host, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
  }

 protected:
  // A logged-in user whose client allows everything and has no lists;
  // `first` rules decide before these.
  static std::vector<Rule> LoggedInRules(std::vector<Rule> first = {}) {
    std::vector<Rule> rules = std::move(first);
    for (Rule rule : {Exact(L"PX:getclientstate", L"65540"), Exact(L"PX:queryautologin", L"PX:Y"),
                      Prefix(L"AR:", L"AR:ok"), Prefix(L"AB:", L"AB:N"), Exact(L"PX:categorizessl", L"PX:N"),
                      Exact(L"EM:?,", L"EM:N"), Exact(L"PX:packetrules", L"0"), Exact(L"PX:packetwatch", L"0")}) {
      rules.push_back(std::move(rule));
    }
    return rules;
  }

  // A user who has to log in by hand and is not logged in.
  static std::vector<Rule> LoggedOutRules(std::vector<Rule> first = {}) {
    std::vector<Rule> rules = std::move(first);
    for (Rule rule : {Exact(L"PX:getclientstate", L"65537"), Exact(L"PX:queryautologin", L"PX:N"),
                      Exact(L"PX:supportsmetromode", L"PX:N"), Exact(L"PX:isinmetromode", L"PX:N"),
                      Exact(L"PX:login", L"PX:no"), Prefix(L"AR:", L"AR:ok"), Prefix(L"AB:", L"AB:N"),
                      Exact(L"PX:categorizessl", L"PX:N"), Exact(L"EM:?,", L"EM:N")}) {
      rules.push_back(std::move(rule));
    }
    return rules;
  }

  void MakeFilter(std::vector<Rule> rules, bool withMailProxy = false) {
    auto client = std::make_unique<CScriptedClientQuestions>();
    m_client = client.get();
    m_client->SetRules(std::move(rules));
    m_client->SetDefault(L"N allowx#");
    FilterParts parts;
    parts.client = std::move(client);
    // Names by address, whatever the port and the name asked for.
    parts.sites = std::make_unique<SSLSiteIdentity>(SSLSiteIdentity::WaitedSiteFetcher(
        [this](const std::wstring& address, std::uint16_t, const std::string&) -> std::optional<std::wstring> {
      std::lock_guard guard(m_namesLock);
      ++m_nameFetches;
      const auto found = m_certificateNames.find(address);
      if (found == m_certificateNames.end()) return std::nullopt;
      return found->second;
    }));
    FilterSettings settings = FilterSettings::Defaults();
    settings.deniedHost = kDeniedHost;
    settings.webDomain = L"maker.test";
    settings.webServiceAddress = L"10.9.9.9";
    settings.infoSiteUrl = "http://info.maker.test";
    settings.signupSiteUrl = "https://signup.maker.test";
    parts.settings = settings;
    if (withMailProxy) {
      auto proxy = std::make_unique<RecordingMailProxy>();
      m_mail = proxy.get();
      parts.mailProxy = std::move(proxy);
    }
    m_control = std::make_shared<RecordingConnectionControl>();
    parts.connections = m_control;
    m_filter = std::make_unique<CFilter>(kUserSid, std::move(parts));
    m_filter->Answers().SetLocale("en-US");
    m_filter->Answers().SetAffID("77");
  }

  void SetCertificateName(const std::wstring& address, const std::wstring& name) {
    std::lock_guard guard(m_namesLock);
    m_certificateNames[address] = name;
  }

  std::size_t Asked(std::wstring_view prefix) const { return m_client->CountAsked(prefix); }

  CScriptedClientQuestions* m_client = nullptr;
  RecordingMailProxy* m_mail = nullptr;
  std::shared_ptr<RecordingConnectionControl> m_control;
  std::mutex m_namesLock;
  std::map<std::wstring, std::wstring> m_certificateNames;
  int m_nameFetches = 0;
  // Last, so that it goes first: its certificate fetcher reads the table.
  std::unique_ptr<CFilter> m_filter;
};

}  // namespace core::service::testing
