#include "client/shell/ksd/update_service_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/settings/update_service_requests.h"
#include "common/pipeserver/named_pipe_server.h"
#include "common/refreshd/refreshd_names.h"

namespace client::shell {
namespace {

class RecordingService : public CNamedPipeServer {
 public:
  RecordingService() { EXPECT_TRUE(CreateCommunicationPipe(common::refreshd::kUpdatePipeName, *this)); }
  ~RecordingService() override { Stop(); }
  bool HandleRequest(const std::wstring& request, const platform::pipe::PeerCredentials&,
                     std::wstring& answer) override {
    {
      std::lock_guard hold(m_lock);
      m_requests.push_back(request);
    }
    m_changed.notify_all();
    answer = common::refreshd::kAckReply;
    return false;
  }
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

TEST(UpdateServicePipeTest, MediaPlayerRequestsReachTheServiceAsTheSettingsWroteThem) {
  RecordingService service;
  auto pipe = std::make_shared<CUpdateServicePipeRequests>();
  ASSERT_TRUE(pipe->Start());
  client::settings::SetUpdateServiceRequests(pipe);
  const std::wstring request = L"ITUNES |RegKey|Software\\Apple Computer, Inc.\\iTunes<BR>|AdminFlags|12<BR>";
  client::settings::GetUpdateServiceRequests()->SendMediaPlayerControls(request);
  const std::vector<std::wstring> seen = service.WaitFor(1);
  client::settings::SetUpdateServiceRequests(nullptr);
  pipe->Stop();
  EXPECT_EQ(seen, std::vector<std::wstring>{request});
}

}  // namespace
}  // namespace client::shell
