// The update service's requests as they leave the client.
#include "common/refreshd/refreshd_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/pipeserver/named_pipe_server.h"
#include "common/refreshd/refreshd_names.h"

namespace common::refreshd {
namespace {

class RecordingService : public CNamedPipeServer {
 public:
  RecordingService() { EXPECT_TRUE(CreateCommunicationPipe(kUpdatePipeName, *this)); }
  ~RecordingService() override { Stop(); }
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

TEST(RefreshdClientTest, SendsTheThreeRequestsInTheServicesWords) {
  RecordingService service;
  CRefreshdClient client;
  ASSERT_TRUE(client.Start());
  EXPECT_EQ(client.SendServiceRequest(), PipeClientStatus_Success);
  EXPECT_EQ(client.SendUpdateRequest(), PipeClientStatus_Success);
  client.PostITunesControlsRequest(DefaultITunesControls(12, -1, 300, 600));
  const std::vector<std::wstring> requests = service.WaitFor(3);
  client.Stop();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], L"SERVICE ");
  EXPECT_EQ(requests[1], L"UPDATE");
  EXPECT_EQ(requests[2],
            L"ITUNES |RegKey|Software\\Apple Computer, Inc.\\iTunes<BR>"
            L"|RegKeyPC|Software\\Apple Computer, Inc.\\iTunes\\Parental Controls\\Default<BR>"
            L"|RegKeyPCName|Parental Controls<BR>|AdminFlags|12<BR>|AdminMoviesLimit|-1<BR>"
            L"|AdminTVShowsLimit|300<BR>|AdminGamesLimit|600<BR>");
}

TEST(RefreshdClientTest, AMissingServiceIsACannotSendStatus) {
  CRefreshdClient client;
  ASSERT_TRUE(client.Start());
  EXPECT_EQ(client.SendServiceRequest(), PipeClientStatus_NoSend);
  client.Stop();
}

}  // namespace
}  // namespace common::refreshd
