// The update service's requests as they leave the client.
#include "common/refreshd/refreshd_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/refreshd/refreshd_names.h"
#include "common/refreshd/testing/recording_update_service.h"

namespace common::refreshd {
namespace {

TEST(RefreshdClientTest, SendsTheThreeRequestsInTheServicesWords) {
  testing::RecordingUpdateService service;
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
