// Why a login failed: the kind the login-failure dialogs and the status text
// ("100" to "800", "000" while no failure is recorded) that other parts
// report, built from the web service's answer to the login command.
#pragma once

#include <optional>
#include <string>

#include "client/server/web_api_status.h"

namespace client::settings {

class CLoginException {
 public:
  // A failure of `kind`; records the kind's status text.
  explicit CLoginException(int kind);
  // A refusal the service explained: kind 0 with its text; the status text
  // is left as it is.
  static CLoginException CLoginExceptionText(std::wstring message);

  int GetKind() const { return m_kind; }
  const std::wstring& Message() const { return m_message; }
  // The resource string shown when there is no message (680 to 688), and
  // whether the short product name fills its two places.
  unsigned MessageStringId() const;
  bool MessageTakesProductName() const;
  static std::wstring StatusTextFor(int kind);

 private:
  CLoginException(int kind, std::wstring message) : m_kind(kind), m_message(std::move(message)) {}
  int m_kind = 0;
  std::wstring m_message;
};

// The failure the login command's result stands for; nothing on success.
std::optional<CLoginException> LoginFailureFor(client::server::WebApiStatus status, const std::wstring& reply);

std::wstring GetLoginStatusText();
void SetLoginStatusText(const std::wstring& text);

}  // namespace client::settings
