// IMailQuestions: the two questions the mail proxy asks the user's client.
// An implementation carries them to the client (the filter's question
// channel in the service, a table of answers in tests). Both answer true
// only when the client says to block; no answer counts as "do not block",
// but where the user can steer the road to her client (provider mode,
// provider_mail_proxy.h), where it blocks.
//
// Threads: every relay of the proxy asks on its own thread, at once.
#pragma once

#include <string_view>

namespace core::service::mail {

class IMailQuestions {
 public:
  virtual ~IMailQuestions() = default;
  // "EM:ACC," + the mail account (a login name or a sender address).
  virtual bool ShouldBlockEmailAccount(std::string_view account) = 0;
  // "EM:MSG,i," (incoming) or "EM:MSG,o," + `text`: a whole "From: " header
  // line or an RCPT argument; the client finds the address in it.
  virtual bool ShouldBlockEmailAddress(bool incoming, std::string_view text) = 0;
};

}  // namespace core::service::mail
