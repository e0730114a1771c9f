// For tests: the update service's pipe as a test sees it. It answers every
// request as the service does and keeps what came, in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/pipeserver/named_pipe_server.h"
#include "common/refreshd/refreshd_names.h"

namespace common::refreshd::testing {

class RecordingUpdateService : public CNamedPipeServer {
 public:
  RecordingUpdateService() { EXPECT_TRUE(CreateCommunicationPipe(kUpdatePipeName, *this)); }
  ~RecordingUpdateService() override { Stop(); }
  bool HandleRequest(const std::wstring& request, const platform::pipe::PeerCredentials&,
                     std::wstring& answer) override {
    {
      std::lock_guard hold(m_lock);
      m_requests.push_back(request);
    }
    m_changed.notify_all();
    answer = kAckReply;
    return false;
  }
  // Waits until `count` requests came (or a generous bound passed); what came.
  std::vector<std::wstring> WaitFor(std::size_t count) {
    std::unique_lock hold(m_lock);
    m_changed.wait_for(hold, std::chrono::seconds(30), [&] { return m_requests.size() >= count; });
    return m_requests;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::wstring> m_requests;
};

}  // namespace common::refreshd::testing
