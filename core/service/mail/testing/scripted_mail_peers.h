// Scripted stand-ins for the mail proxy's peers: a mail client and a mail
// server whose bytes arrive in exactly the chunks a test chooses, and the
// user's client answering the account and correspondent questions from a
// table. Every receive by the relay and every byte it sends is written to
// one timeline, so a test can tell what reached the mail client before
// which server chunk.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/service/mail/mail_questions.h"
#include "core/service/mail/mail_stream.h"

namespace core::service::mail::testing {

// What happened, in order: "client>" chunks the relay read from the mail
// client, "server>" chunks it read from the server, "<client" and "<server"
// bytes it sent.
struct Timeline {
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> events;
  void Add(std::string what, std::string bytes) {
    std::lock_guard guard(lock);
    events.emplace_back(std::move(what), std::move(bytes));
  }
  // Everything sent to `who` ("<client" or "<server"), joined.
  std::string SentTo(const std::string& who) {
    std::lock_guard guard(lock);
    std::string all;
    for (const auto& [what, bytes] : events) {
      if (what == who) all += bytes;
    }
    return all;
  }
};

// One side of the conversation. Chunks queued for the relay come out one
// per receive (cut to the receive size); an empty queue reads as the peer
// having closed. Each step of the script queues its chunks when the bytes
// the relay sent so far first hold the step's trigger.
class ScriptedPeer : public IMailStream {
 public:
  struct Step {
    std::string trigger;             // "" fires at once
    std::vector<std::string> chunks;  // what the peer then sends
  };

  ScriptedPeer(std::shared_ptr<Timeline> timeline, std::string name, std::vector<Step> script)
      : m_timeline(std::move(timeline)), m_name(std::move(name)), m_script(script.begin(), script.end()) {
    Fire();
  }

  long Receive(char* buffer, std::size_t size) override {
    std::lock_guard guard(m_lock);
    if (m_shut || m_queue.empty()) return 0;
    std::string& front = m_queue.front();
    const std::size_t n = std::min(size, front.size());
    std::copy_n(front.data(), n, buffer);
    m_timeline->Add(m_name + ">", front.substr(0, n));
    front.erase(0, n);
    if (front.empty()) m_queue.pop_front();
    return static_cast<long>(n);
  }
  bool SendAll(std::string_view bytes) override {
    std::lock_guard guard(m_lock);
    if (m_shut) return false;
    m_timeline->Add("<" + m_name, std::string(bytes));
    m_received += bytes;
    FireLocked();
    return true;
  }
  void Shutdown() override {
    std::lock_guard guard(m_lock);
    m_shut = true;
  }
  int Handle() const override { return m_name == "client" ? 11 : 12; }

  bool WasShut() {
    std::lock_guard guard(m_lock);
    return m_shut;
  }
  // Every byte the relay sent to this peer.
  std::string Received() {
    std::lock_guard guard(m_lock);
    return m_received;
  }

 private:
  void Fire() {
    std::lock_guard guard(m_lock);
    FireLocked();
  }
  void FireLocked() {
    while (!m_script.empty()) {
      Step& step = m_script.front();
      const std::size_t at = m_received.find(step.trigger, m_matchedUpTo);
      if (!step.trigger.empty() && at == std::string::npos) return;
      if (!step.trigger.empty()) m_matchedUpTo = at + step.trigger.size();
      for (std::string& chunk : step.chunks) m_queue.push_back(std::move(chunk));
      m_script.pop_front();
    }
  }

  std::shared_ptr<Timeline> m_timeline;
  std::string m_name;
  std::mutex m_lock;
  std::deque<Step> m_script;
  std::deque<std::string> m_queue;
  std::string m_received;
  std::size_t m_matchedUpTo = 0;
  bool m_shut = false;
};

// Hands out one scripted server and remembers where it was asked to go.
class ScriptedConnector : public IMailConnector {
 public:
  explicit ScriptedConnector(std::unique_ptr<ScriptedPeer> server = nullptr) : m_server(std::move(server)) {}
  std::unique_ptr<IMailStream> Connect(const std::string& address, std::uint16_t port, std::string& error) override {
    std::lock_guard guard(m_lock);
    m_asked.push_back(address + ":" + std::to_string(port));
    if (!m_server) {
      error = "no server scripted";
      return nullptr;
    }
    return std::move(m_server);
  }
  std::vector<std::string> Asked() {
    std::lock_guard guard(m_lock);
    return m_asked;
  }

 private:
  std::mutex m_lock;
  std::unique_ptr<ScriptedPeer> m_server;
  std::vector<std::string> m_asked;
};

// The user's client: blocks the accounts ("*": every account) and the
// question texts it was given, and records every question as the client
// would receive it.
class ScriptedMailQuestions : public IMailQuestions {
 public:
  ScriptedMailQuestions(std::set<std::string> blockedAccounts = {}, std::vector<std::string> blockedTexts = {})
      : m_blockedAccounts(std::move(blockedAccounts)), m_blockedTexts(std::move(blockedTexts)) {}
  // Moves the table (before any question was asked).
  ScriptedMailQuestions(ScriptedMailQuestions&& other) noexcept
      : m_blockedAccounts(std::move(other.m_blockedAccounts)), m_blockedTexts(std::move(other.m_blockedTexts)) {}
  bool ShouldBlockEmailAccount(std::string_view account) override {
    std::lock_guard guard(m_lock);
    m_asked.push_back("EM:ACC," + std::string(account));
    return m_blockedAccounts.count(std::string(account)) != 0 || m_blockedAccounts.count("*") != 0;
  }
  bool ShouldBlockEmailAddress(bool incoming, std::string_view text) override {
    std::lock_guard guard(m_lock);
    m_asked.push_back(std::string(incoming ? "EM:MSG,i," : "EM:MSG,o,") + std::string(text));
    return std::any_of(m_blockedTexts.begin(), m_blockedTexts.end(),
                       [&](const std::string& blocked) { return text.find(blocked) != std::string_view::npos; });
  }
  std::vector<std::string> Asked() {
    std::lock_guard guard(m_lock);
    return m_asked;
  }

 private:
  std::mutex m_lock;
  std::set<std::string> m_blockedAccounts;
  std::vector<std::string> m_blockedTexts;
  std::vector<std::string> m_asked;
};

}  // namespace core::service::mail::testing
