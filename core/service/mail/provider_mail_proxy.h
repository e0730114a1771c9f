// CProviderMailProxy: a user's mail proxy in provider mode, as the user's
// filter holds it. There the user's programs are filtered by the socket
// filter loaded into them, not by the core's redirect: the socket filter
// sends a mail program's POP3 and SMTP connections to this proxy, naming
// each one's server in its first bytes (CEmailProxy's provider mode), and
// finds the proxy's ports where the core publishes them: HKLM
// "Software\Brackwater\Pelmora" (POP3) and "...\Pelmora\SMTP" (SMTP), a
// DWORD named by the user's name in each. Only root writes those keys.
//
// The proxy opens when the filter is made and closes with it: the socket
// filter asks the client whether the user's mail goes through the proxy
// ("EM:?") at each mail connection, so the proxy has to be there whatever
// the client said before. The filter's own refresh (the redirect road's
// restart) leaves it as it is, and its redirect road sees no ports: a mail
// connection that reaches the core's redirect without the socket filter is
// reset rather than relayed without its server.
//
// Its questions go to the user's client on the client's request port (the
// client serves no listener pipe in provider mode). Her entry in the
// request-port table is hers to change: the transport believes only the
// client the core started for her, and a question that finds no answer
// blocks the mail here, as the socket filter refuses a connection its
// question finds no answer for; only the client's "N" lets mail through.
//
// Header-only so that the mail library does not depend on the filter: only
// the code that makes filters (the session manager) includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/service/client/my_client_interface.h"
#include "core/service/client/request_port_transport.h"
#include "core/service/filter/filter_seams.h"
#include "core/service/helpers/core_registry.h"
#include "core/service/mail/email_proxy.h"
#include "core/service/mail/filter_mail_proxy.h"
#include "platform/text/codec.h"

namespace core::service::mail {

inline constexpr const wchar_t* kPop3PortsKey = L"Software\\Brackwater\\Pelmora";
inline constexpr const wchar_t* kSmtpPortsKey = L"Software\\Brackwater\\Pelmora\\SMTP";

class CProviderMailProxy : public IFilterMailProxy {
 public:
  // The proxy of `uid` (named `userName`, whose client listens on the port
  // `requestPort` gives), opened at once.
  CProviderMailProxy(std::wstring_view userSid, std::uint32_t uid, std::string userName,
                     std::function<std::uint16_t()> requestPort, EmailProxyParts parts = {})
      : m_userName(platform::text::Utf8ToWide(userName)),
        m_client(userSid, std::make_shared<CRequestPortTransport>(
                              CRequestPortTransport::Options{uid, std::move(requestPort), 15000})),
        m_questions(m_client, /*unansweredBlocks=*/true),
        m_proxy([&] {
          parts.libraryUser = uid;
          return std::move(parts);
        }()) {
    m_proxy.InitializeProxy(m_questions);
    Publish();
  }
  ~CProviderMailProxy() override {
    Unpublish();
    m_proxy.ShutdownAllSockets();
  }

  // The redirect road's calls: see above.
  void ShutdownAllSockets() override {}
  void InitializeProxy(CMyClientInterface&) override {}
  std::uint16_t SmtpPort() const override { return 0; }
  std::uint16_t Pop3Port() const override { return 0; }
  void KeepConnection(const ConnectionRecordPtr&) override {}

  CEmailProxy& Proxy() { return m_proxy; }

 private:
  void Publish() {
    // A listener that did not open is published as gone: the socket filter
    // then refuses that mail rather than guess a port.
    for (const auto& [key, port] : {std::pair{kPop3PortsKey, m_proxy.Pop3Port()},
                                    std::pair{kSmtpPortsKey, m_proxy.SmtpPort()}}) {
      if (port != 0) {
        WriteRegistryDWORD(key, m_userName, port);
      } else {
        DeleteRegistryValue(key, m_userName);
      }
    }
  }
  void Unpublish() {
    DeleteRegistryValue(kPop3PortsKey, m_userName);
    DeleteRegistryValue(kSmtpPortsKey, m_userName);
  }

  const std::wstring m_userName;
  CMyClientInterface m_client;
  CClientMailQuestions m_questions;
  CEmailProxy m_proxy;
};

}  // namespace core::service::mail
