// A test fixture that loads netwedge into a fresh emulated kernel and NDIS,
// with helpers to add cards below it, a protocol stack above it, and
// clients attached to it. Everything it made is taken down (stack, bindings,
// driver, clients) before the world's and the kernel's balance is checked.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "drivers/netwedge/netwedge.h"
#include "drivers/netwedge/testing/test_client.h"
#include "drivers/ntemu/testing/ndis_test.h"
#include "drivers/runner/driver_loader.h"

namespace netwedge::testing {

using Frame = std::vector<UCHAR>;

// An Ethernet frame: destination, source, type, then `payloadBytes` bytes
// counting up from `seed`.
inline Frame MakeFrame(const ntemu::MacAddress& destination, const ntemu::MacAddress& source, USHORT type,
                       std::size_t payloadBytes, UCHAR seed = 0) {
  Frame frame(destination.begin(), destination.end());
  frame.insert(frame.end(), source.begin(), source.end());
  frame.push_back(static_cast<UCHAR>(type >> 8));
  frame.push_back(static_cast<UCHAR>(type));
  for (std::size_t i = 0; i < payloadBytes; ++i) frame.push_back(static_cast<UCHAR>(seed + i));
  return frame;
}

class NetwedgeTest : public ntemu::testing::NdisTest {
 protected:
  static constexpr ntemu::MacAddress kCardAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  static constexpr ntemu::MacAddress kPeerAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

  // Registry values to write under the service's "Parameters" before the load.
  virtual std::vector<std::pair<const WCHAR*, ULONG>> Parameters() const { return {}; }

  void SetUp() override {
    NdisTest::SetUp();
    m_driver = std::make_unique<driverrunner::LoadedDriver>(*driverrunner::FindDriverImage(u"netwedge"));
    WriteParameters();
    ASSERT_EQ(m_driver->Load(), STATUS_SUCCESS);
  }

  void BeforeBalance() override {
    m_stack.reset();
    for (auto& card : m_cards) world().UnbindAdapter(*card);
    m_cards.clear();
    if (m_driver->loaded()) m_driver->Unload();
    m_driver.reset();
    m_clients.clear();
  }

  static ntemu::AdapterConfig Card(const std::u16string& name = u"card0", ntemu::MacAddress address = kCardAddress) {
    ntemu::AdapterConfig config;
    config.name = u"\\Device\\" + name;
    config.upperBinding = u"\\Device\\netwedge_" + name;
    config.address = address;
    return config;
  }

  // A card bound to netwedge; frames it is sent go to Wire().
  ntemu::EmulatedAdapter& AddCard(ntemu::AdapterConfig config = Card()) {
    m_cards.push_back(std::make_unique<ntemu::EmulatedAdapter>(world(), std::move(config), [this](const UCHAR* f, std::size_t n) {
      std::lock_guard lock(m_mutex);
      m_wire.emplace_back(f, f + n);
    }));
    EXPECT_EQ(world().BindAdapter(*m_cards.back()), NDIS_STATUS_SUCCESS);
    return *m_cards.back();
  }
  // Unbinds and forgets a card.
  void RemoveCard(ntemu::EmulatedAdapter& card) {
    world().UnbindAdapter(card);
    for (auto it = m_cards.begin(); it != m_cards.end(); ++it) {
      if (it->get() == &card) {
        m_cards.erase(it);
        break;
      }
    }
  }
  // The protocol stack over the card's virtual miniport; frames indicated go to Above().
  ntemu::UpperProtocol& Stack(const std::u16string& name = u"card0") {
    m_stack = std::make_unique<ntemu::UpperProtocol>(world(), u"\\Device\\netwedge_" + name, [this](const UCHAR* f, std::size_t n) {
      std::lock_guard lock(m_mutex);
      m_above.emplace_back(f, f + n);
    });
    EXPECT_TRUE(m_stack->bound());
    return *m_stack;
  }
  TestClient& AddClient(TestClient::Decide decide = {}) {
    m_clients.push_back(std::make_unique<TestClient>(std::move(decide)));
    return *m_clients.back();
  }
  TestClient& Attached(TestClient::Decide decide = {}) {
    TestClient& client = AddClient(std::move(decide));
    EXPECT_EQ(client.Attach(world()), STATUS_SUCCESS);
    return client;
  }

  std::vector<Frame> Wire() {
    std::lock_guard lock(m_mutex);
    return m_wire;
  }
  std::vector<Frame> Above() {
    std::lock_guard lock(m_mutex);
    return m_above;
  }
  void ForgetFrames() {
    std::lock_guard lock(m_mutex);
    m_wire.clear();
    m_above.clear();
  }

  driverrunner::LoadedDriver& driver() { return *m_driver; }

 private:
  // Every test starts from the same values: the ones not given are written
  // as text, which the driver ignores (the machine's registry outlives a test).
  void WriteParameters() {
    auto values = Parameters();
    const std::u16string path = m_driver->registryPath() + u"\\Parameters";
    ASSERT_EQ(driverrunner::CreateKeyPath(path), STATUS_SUCCESS);
    std::u16string text = path;
    UNICODE_STRING name{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    for (const WCHAR* known : {u"PoolSize", u"MaxPacketSize", u"MinStackSize"}) {
      UNICODE_STRING counted;
      RtlInitUnicodeString(&counted, known);
      WCHAR unset[] = u"";
      ZwSetValueKey(key, &counted, 0, REG_SZ, unset, sizeof unset);
    }
    for (auto& [valueName, value] : values) {
      UNICODE_STRING counted;
      RtlInitUnicodeString(&counted, valueName);
      ZwSetValueKey(key, &counted, 0, REG_DWORD, &value, sizeof value);
    }
    ZwClose(key);
  }

  std::unique_ptr<driverrunner::LoadedDriver> m_driver;
  std::vector<std::unique_ptr<TestClient>> m_clients;
  std::vector<std::unique_ptr<ntemu::EmulatedAdapter>> m_cards;
  std::unique_ptr<ntemu::UpperProtocol> m_stack;
  std::mutex m_mutex;
  std::vector<Frame> m_wire;
  std::vector<Frame> m_above;
};

}  // namespace netwedge::testing
