// A double of one of netwedge's client drivers and of the platform that
// attaches it: the connection object the platform's connect entry hands
// out, the callback table the client registers from inside Connect, and a
// verdict per packet (pass, drop, or hold until the test resumes it).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/netwedge/client_interface.h"
#include "drivers/ntemu/ndis_world.h"

namespace netwedge::testing {

enum class Verdict { Pass, Drop, Hold };

class TestClient {
 public:
  using Decide = std::function<Verdict(NetwedgePacket* packet, bool inbound)>;

  explicit TestClient(Decide decide = {});
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Sends netwedge the platform descriptor through its control device, as
  // the platform does for a client; the status of the attach.
  NTSTATUS Attach(ntemu::NdisWorld& world);

  void SetDecide(Decide decide);
  // Connect answers false (the client refuses).
  void RefuseConnect(bool refuse) { m_refuse = refuse; }
  // Leaves the outbound or inbound handler null.
  void WithoutHandlers() { m_table.outbound = nullptr; m_table.inbound = nullptr; }

  // Resumes every held packet; how many.
  std::size_t ResumeHeld();
  std::size_t Held() const;
  // Builds and injects a frame through the service interface.
  NTSTATUS Inject(const AddressRecord& adapter, const UCHAR source[6], const UCHAR destination[6], USHORT type,
                  const std::vector<UCHAR>& payload, bool out);

  int inboundCalls() const { return m_inbound; }
  int outboundCalls() const { return m_outbound; }
  int flushes() const { return m_flushes; }
  int releases() const { return m_releases; }
  bool connected() const { return m_service != nullptr; }
  void* registry() const { return m_registry; }
  ServiceInterface* service() const { return m_service; }
  // Held packets are resumed when netwedge sends the flush notification.
  void ResumeOnFlush(bool resume) { m_resumeOnFlush = resume; }
  std::vector<ULONG> indexes() const;

  // The frame's payload as the cursor walks it (the link header excluded).
  static std::vector<UCHAR> Payload(NetwedgePacket* packet);
  static USHORT FrameType(NetwedgePacket* packet);
  // A verdict that drops IPv4 ICMP and passes the rest.
  static Verdict DropIcmp(NetwedgePacket* packet, bool inbound);

 private:
  static void Release(void* connection);
  static BOOLEAN Connect(void* connection, const GUID* guid, ULONG zero);
  static void Disconnect(void* connection, const GUID* guid);
  static NTSTATUS Outbound(void* context, NetwedgePacket* packet);
  static NTSTATUS Inbound(void* context, NetwedgePacket* packet, ULONG index);
  static void Flush(void* context, ULONG zero, void* table);
  static NTSTATUS ConnectEntry(void* registry, void** connection);
  NTSTATUS Decided(NetwedgePacket* packet, bool inbound);

  // The connection object: its first word points to the operation table.
  struct Connection {
    const Slot* operations;
    TestClient* owner;
  };

  static const Slot kConnectionOperations[3];

  Connection m_connection;
  ClientCallbackTable m_table{};
  void* m_registry = nullptr;
  ServiceInterface* m_service = nullptr;
  mutable std::mutex m_mutex;
  Decide m_decide;
  std::vector<NetwedgePacket*> m_held;
  std::vector<ULONG> m_indexes;
  std::atomic<int> m_inbound{0};
  std::atomic<int> m_outbound{0};
  std::atomic<int> m_flushes{0};
  std::atomic<int> m_releases{0};
  bool m_refuse = false;
  bool m_resumeOnFlush = false;
};

}  // namespace netwedge::testing
