// CFilterMailProxy: a user's CEmailProxy as the user's filter holds it. It
// carries the proxy's two questions to the user's client interface.
// Header-only so that the mail library does not depend on the filter: only
// the code that makes filters (the session manager) includes it.
#pragma once

#include <memory>
#include <string_view>

#include "common/text/conversions.h"
#include "core/service/client/my_client_interface.h"
#include "core/service/filter/filter_seams.h"
#include "core/service/mail/email_proxy.h"

namespace core::service::mail {

// The proxy's questions asked through the user's client interface.
class CClientMailQuestions : public IMailQuestions {
 public:
  // `unansweredBlocks`: see CMyClientInterface's mail questions.
  explicit CClientMailQuestions(CMyClientInterface& client, bool unansweredBlocks = false)
      : m_client(client), m_unansweredBlocks(unansweredBlocks) {}
  bool ShouldBlockEmailAccount(std::string_view account) override {
    return m_client.ShouldBlockEmailAccount(common::text::AnsiToWide(account), m_unansweredBlocks);
  }
  bool ShouldBlockEmailAddress(bool incoming, std::string_view text) override {
    return m_client.ShouldBlockEmailAddress(incoming, common::text::AnsiToWide(text), m_unansweredBlocks);
  }

 private:
  CMyClientInterface& m_client;
  const bool m_unansweredBlocks;
};

class CFilterMailProxy : public IFilterMailProxy {
 public:
  CFilterMailProxy() = default;
  explicit CFilterMailProxy(EmailProxyParts parts) : m_proxy(std::move(parts)) {}
  ~CFilterMailProxy() override { m_proxy.ShutdownAllSockets(); }

  void ShutdownAllSockets() override { m_proxy.ShutdownAllSockets(); }
  void InitializeProxy(CMyClientInterface& client) override {
    // No relay may go on asking through the questions replaced here.
    m_proxy.ShutdownAllSockets();
    m_questions = std::make_unique<CClientMailQuestions>(client);
    m_proxy.InitializeProxy(*m_questions);
  }
  std::uint16_t SmtpPort() const override { return m_proxy.SmtpPort(); }
  std::uint16_t Pop3Port() const override { return m_proxy.Pop3Port(); }
  void KeepConnection(const ConnectionRecordPtr& record) override { m_proxy.KeepConnection(record); }

  CEmailProxy& Proxy() { return m_proxy; }

 private:
  std::unique_ptr<CClientMailQuestions> m_questions;
  CEmailProxy m_proxy;
};

}  // namespace core::service::mail
