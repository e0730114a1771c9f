// CFilterAnswers: the answers a user's filter records on a connection record
// in place of the server's (the denied page, the login page, a plain
// redirect; redirect_answers.h builds them), and the texts they carry. A
// text the session manager set is used as it stands; an empty one is worked
// out on first use (the registry, the installed client) and then kept.
//
// Threads: the texts are an immutable snapshot replaced whole by a setter,
// so a decision never waits for another's text.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/service/connection/connection_record.h"

namespace core::service {

class CMyClientInterface;

class CFilterAnswers {
 public:
  // `deniedBaseUrl` is "http://" and the denied-page host; `client` (whose
  // kind picks the denied page) outlives the answers.
  CFilterAnswers(CMyClientInterface& client, std::string deniedBaseUrl);
  CFilterAnswers(const CFilterAnswers&) = delete;
  CFilterAnswers& operator=(const CFilterAnswers&) = delete;

  // ---- recorded on the record ---------------------------------------------
  void RedirectToDeniedPage(CConnectionRecord& record, std::string_view site, std::uint16_t port,
                            std::string_view reason);
  void RedirectToLoginPage(CConnectionRecord& record, std::string_view site, std::uint16_t port);
  void RedirectToURL(CConnectionRecord& record, std::string_view url);

  // ---- the texts ----------------------------------------------------------
  const std::string& DeniedBaseUrl() const { return m_deniedBaseUrl; }
  std::string DeniedPageUrl();
  std::string LoginPageUrl();
  std::string Locale();
  std::string Brand();
  std::string AffID();
  // Each drops one trailing NUL; an empty text is worked out again on next
  // use.
  void SetRedirectUrl(std::string_view url);
  void SetLocale(std::string_view locale);
  void SetAffID(std::string_view affId);

 private:
  struct Texts {
    std::string deniedPageUrl;
    std::string loginPageUrl;
    std::string locale;
    std::string brand;
    std::string affId;
    bool brandRead = false;  // the brand may be empty once read
  };
  using TextField = std::string Texts::*;

  std::shared_ptr<const Texts> CurrentTexts() const;
  std::string Text(TextField field);
  void StoreText(TextField field, std::string_view value);
  std::string ComputeText(TextField field);

  CMyClientInterface& m_client;
  const std::string m_deniedBaseUrl;
  mutable std::mutex m_publishLock;  // guards m_texts, held only to copy or swap it
  std::shared_ptr<const Texts> m_texts;
};

}  // namespace core::service
