// CPipeClientQuestions: the filter's questions put to the user's client
// program over the user's listener pipe, through the user's
// CMyClientInterface, which this object owns.
#pragma once

#include <string_view>

#include "core/service/filter/client_interface_questions.h"

namespace core::service {

class CPipeClientQuestions final : public CClientInterfaceQuestions {
 public:
  // The client interface of `userSid` on "BKWCore_Listener-" + SID; no
  // thread until Start.
  explicit CPipeClientQuestions(std::wstring_view userSid);
  // Shutdown, then the client interface goes.
  ~CPipeClientQuestions() override;

  bool Start() override;
  void Shutdown() override;
  int GetClientKind() override;
};

}  // namespace core::service
