// Shared by the library's tests: a capturing stand-in for the core's
// request pipe on a real socket, and the SID text the library should send
// for this process.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/pipeserver/named_pipe_server.h"
#include "platform/folders/known_folders.h"

namespace core::clientlib::testing {

// Records every request and answers each with the reply set last.
class CapturingCore final : public CNamedPipeServer {
 public:
  explicit CapturingCore(std::wstring reply = L"OK") : m_reply(std::move(reply)) {}
  ~CapturingCore() override { Stop(); }

  bool HandleRequest(const std::wstring& request, const platform::pipe::PeerCredentials&,
                     std::wstring& answer) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_requests.push_back(request);
    answer = m_reply;
    return false;
  }
  void SetReply(std::wstring reply) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_reply = std::move(reply);
  }
  std::vector<std::wstring> Requests() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
  }

 private:
  mutable std::mutex m_lock;
  std::wstring m_reply;
  std::vector<std::wstring> m_requests;
};

inline std::wstring OwnSid() {
  const std::uint32_t uid = platform::folders::CurrentUid();
  return uid == 0 ? L"S-1-5-18" : L"S-1-22-1-" + std::to_wstring(uid);
}

}  // namespace core::clientlib::testing
