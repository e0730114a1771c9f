#include "client/shell/ksd/update_service_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/settings/update_service_requests.h"
#include "common/refreshd/refreshd_names.h"
#include "common/refreshd/testing/recording_update_service.h"

namespace client::shell {
namespace {

TEST(UpdateServicePipeTest, MediaPlayerRequestsReachTheServiceAsTheSettingsWroteThem) {
  common::refreshd::testing::RecordingUpdateService service;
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
