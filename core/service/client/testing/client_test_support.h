// Shared by the tests of this folder: a user's client interface against the
// fake client, with the client's folder in the registry, launches counted
// instead of made, and fresh message ids; and a stand-in transport.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/protocol/client_protocol.h"
#include "core/service/client/client_settings.h"
#include "core/service/client/client_transport.h"
#include "core/service/client/listener_message_id.h"
#include "core/service/client/my_client_interface.h"
#include "core/service/helpers/core_settings.h"
#include "platform/launch/desktop_launch.h"
#include "platform/registry/reg_key.h"
#include "platform/text/codec.h"
#include "tests/fakeclient/fake_client.h"
#include "tests/testkit/test_root.h"

namespace core::service::testing {

struct StopAndDelete {
  void operator()(CMyClientInterface* client) const {
    client->Stop();
    delete client;
  }
};
using ClientPtr = std::unique_ptr<CMyClientInterface, StopAndDelete>;

// An in-process client that gives every question one result (with `reply`
// and a trailer when answered) and notes each question it gets.
class StubTransport : public CAnsweringTransport {
 public:
  struct Seen {
    std::wstring body;
    bool waited;
    std::thread::id thread;
  };

  StubTransport(ClientAnswerResult result, std::wstring reply) : m_result(result), m_reply(std::move(reply)) {}

  ClientAnswerResult Answer(std::wstring_view request, std::wstring& answer) override {
    return Note(request, true, answer);
  }
  ClientAnswerResult Post(std::wstring_view request, std::wstring& answer) override {
    return Note(request, false, answer);
  }

  std::vector<Seen> Questions() {
    std::lock_guard guard(m_lock);
    return m_seen;
  }

 private:
  ClientAnswerResult Note(std::wstring_view request, bool waited, std::wstring& answer) {
    std::lock_guard guard(m_lock);
    m_seen.push_back(Seen{std::wstring(request), waited, std::this_thread::get_id()});
    // Written also without an answer: the caller must not take it.
    answer = m_result == ClientAnswer_Answered ? common::protocol::FormatReply(m_reply, L"7") : L"not an answer";
    return m_result;
  }

  const ClientAnswerResult m_result;
  const std::wstring m_reply;
  std::mutex m_lock;
  std::vector<Seen> m_seen;
};

inline std::wstring Wide(const std::filesystem::path& path) { return platform::text::Utf8ToWide(path.string()); }

inline void SetSetting(const wchar_t* name, const std::wstring& value) {
  platform::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(name, value), ERROR_SUCCESS);
}

inline void DeleteSetting(const wchar_t* name) {
  platform::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_ALL_ACCESS) == ERROR_SUCCESS) key.DeleteValue(name);
}

class ClientTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kKeepStateForTheTestMs = 3600 * 1000;

  void SetUp() override {
    m_uid = static_cast<std::uint32_t>(::geteuid());
    m_sid = testkit::FakeClient::SidOf(m_uid);
    // An empty client folder: no client program installed, so the pipe alone
    // decides, unless a test installs one.
    m_installDir = testkit::MakeTempDir("install");
    SetSetting(L"Dir", Wide(m_installDir));
    ResetListenerMessageIdsForTesting();
    platform::launch::ResetLaunchThrottleForTesting();
    platform::launch::SetSpawnerForTesting([this](const platform::launch::SpawnRequest& request, std::int32_t*) {
      std::lock_guard guard(m_spawnLock);
      m_spawned.push_back(request);
      return platform::launch::LaunchResult::Ok;
    });
  }

  void TearDown() override {
    platform::launch::SetSpawnerForTesting({});
    platform::launch::ResetLaunchThrottleForTesting();
    DeleteSetting(L"Dir");
  }

  ClientPtr MakeClient(const std::wstring& sid, DWORD queryWaitMs = 5000) {
    ClientPtr client(new CMyClientInterface(sid));
    client->SetTimeLimits(queryWaitMs, 1000);
    // A kept state stays kept for the test, however slow the machine.
    client->SetClientStateRecheckMs(kKeepStateForTheTestMs);
    EXPECT_TRUE(client->Start());
    return client;
  }
  ClientPtr MakeClient() { return MakeClient(m_sid); }

  std::size_t SpawnCount() {
    std::lock_guard guard(m_spawnLock);
    return m_spawned.size();
  }
  std::vector<platform::launch::SpawnRequest> Spawned() {
    std::lock_guard guard(m_spawnLock);
    return m_spawned;
  }

  std::uint32_t m_uid = 0;
  std::wstring m_sid;
  std::filesystem::path m_installDir;
  std::mutex m_spawnLock;
  std::vector<platform::launch::SpawnRequest> m_spawned;
};

}  // namespace core::service::testing
