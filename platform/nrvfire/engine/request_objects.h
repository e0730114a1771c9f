// The engine's objects behind one plug-in callback: the connection and
// process views of a flow, the chunk's stream, and the request that is also
// its action handler. They collect what the plug-in says; the decision
// runner reads it and acts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/nrvfire/engine/flow.h"
#include "platform/nrvfire/engine/journal.h"
#include "platform/nrvfire/fw_request.h"

namespace platform::nrvfire {

class ConnectionView final : public NrvFire::IConnection {
 public:
  explicit ConnectionView(const Flow& flow) : m_flow(flow) {}
  std::uint64_t GetConnectionId() const override { return m_flow.id; }
  NrvFire::FW_ADDRESS GetRemoteAddress() const override { return m_flow.info.remoteAddress; }
  std::uint16_t GetRemotePort() const override;
  std::uint64_t GetProcessId() const override { return m_flow.info.processId; }
  NrvFire::FW_INJECTION_ENDPOINT GetInjectionEndpoint() const override;

 private:
  const Flow& m_flow;
};

// The program behind a flow as the plug-in sees it: the facts read of its
// process, and the user the flow is decided for (Flow::userSid: the
// socket's owner, else the process's). A flow whose process could not be
// read (it was not found, or ended or changed before its facts were read)
// still has the socket's owner, which the kernel keeps: it is shown as a
// process with that user, the connection's process id and no image path,
// so that a member's connection never goes without its member.
class ProcessView final : public NrvFire::IProcess {
 public:
  explicit ProcessView(const Flow& flow) : m_flow(flow) {}
  // Whether the flow has a process or a user to show.
  static bool Shows(const Flow& flow) { return flow.process || !flow.userSid.empty(); }
  std::wstring GetImagePath() const override { return m_flow.process ? m_flow.process->imagePath : std::wstring(); }
  std::uint64_t GetProcessId() const override { return m_flow.process ? m_flow.process->pid : m_flow.info.processId; }
  const std::wstring& GetUserSid() const override { return m_flow.userSid; }

 private:
  const Flow& m_flow;
};

// A chunk as one piece of memory that stays the source's.
class ChunkStream final : public NrvFire::IStreamIo, public NrvFire::IStreamData {
 public:
  explicit ChunkStream(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
  const NrvFire::IStreamData* GetStream() const override { return this; }
  std::uint32_t GetPieceCount() const override { return m_bytes.empty() ? 0 : 1; }
  std::uint64_t GetTotalLength() const override { return m_bytes.size(); }
  bool GetPiece(std::uint32_t index, NrvFire::FW_STREAM_PIECE* piece) const override;

 private:
  std::span<const std::uint8_t> m_bytes;
};

enum class RequestKind { kRedirect, kConnect, kData };

class EngineRequest final : public NrvFire::IRequest, public NrvFire::IActionHandler {
 public:
  // `chunk` only for kData; it must outlive the request.
  EngineRequest(RequestKind kind, NrvFire::FW_DIRECTION direction, std::shared_ptr<Flow> flow, Journal& journal,
                std::span<const std::uint8_t> chunk = {});
  // A data request that keeps its chunk while its decision is pending.
  EngineRequest(NrvFire::FW_DIRECTION direction, std::shared_ptr<Flow> flow, Journal& journal, std::string chunk);

  NrvFire::IConnection* GetConnection() override { return &m_connection; }
  NrvFire::IProcess* GetProcess() override;
  NrvFire::IActionHandler* GetActionHandler() override { return this; }
  NrvFire::FWSTATUS NeedTcpStreamData() override;
  const NrvFire::IStreamIo* GetStreamData() override;
  NrvFire::FWSTATUS SetAction(NrvFire::FW_ACTION action, std::uint32_t flags, std::uint32_t timeoutSeconds,
                              std::uint32_t reserved) override;
  NrvFire::FWSTATUS RedirectConnection(const NrvFire::FW_ADDRESS& address, std::uint16_t port,
                                       std::uint64_t processId) override;
  NrvFire::FWSTATUS PassNextBytes(std::uint64_t count) override;
  NrvFire::FWSTATUS MarkMessageEnd() override;
  bool CallerMayWait() override { return m_callerMayWait; }
  platform::ThreadReactor* NetworkReactor() override { return m_reactor; }

  // Where the callback that gets the request runs: a thread that may wait,
  // or the flow's own (its loop's reactor, FlowInfo::reactor, is then
  // handed to the plug-in).
  // A data request is made on the flow's thread and says so from the start.
  void CalledFrom(bool mayWait);

  // What the plug-in said; every later call of the plug-in is refused.
  struct Outcome {
    NrvFire::FW_ACTION action = NrvFire::FW_ACTION_INVALID;  // none set
    bool needData = false;
    std::optional<NrvFire::FW_ADDRESS> redirectAddress;
    std::uint16_t redirectPort = 0;  // host order
    std::uint64_t passNext = 0;      // bytes after a data chunk that go on unasked
  };
  Outcome Finish();
  // The data callback that gets this request is about to run; MarkMessageEnd
  // is taken only while it does. Called before the plug-in has the request.
  void EnterCallback();
  // The data callback returned; whether it marked its chunk as a message's
  // end. With `finished`, the decision is over too: Finish in the same step,
  // its outcome there.
  bool LeaveCallback(Outcome* finished = nullptr);
  // A pending data decision that its plug-in completed. Marked by the runner
  // under the lock of the list the request was on, as it takes it off; read
  // on the flow's thread without that lock.
  void MarkCompleted() { m_completed.store(true, std::memory_order_release); }
  bool completed() const { return m_completed.load(std::memory_order_acquire); }
  // The chunk a data request kept, for delivery once decided.
  std::string TakeChunk() { return std::move(m_owned); }

  RequestKind kind() const { return m_kind; }
  NrvFire::FW_DIRECTION direction() const { return m_direction; }
  const std::shared_ptr<Flow>& flow() const { return m_flow; }

 private:
  NrvFire::FWSTATUS NeedTcpStreamDataLocked();
  NrvFire::FWSTATUS SetActionLocked(NrvFire::FW_ACTION action, std::uint32_t flags, std::uint32_t timeoutSeconds,
                                    std::uint32_t reserved);
  NrvFire::FWSTATUS RedirectConnectionLocked(const NrvFire::FW_ADDRESS& address, std::uint16_t port,
                                             std::uint64_t processId);

  const RequestKind m_kind;
  const NrvFire::FW_DIRECTION m_direction;
  std::shared_ptr<Flow> m_flow;
  Journal& m_journal;
  std::string m_owned;
  ConnectionView m_connection;
  std::optional<ProcessView> m_process;
  ChunkStream m_chunk;
  std::mutex m_mutex;
  bool m_finished = false;
  bool m_inCallback = false;
  bool m_messageEnd = false;
  std::atomic<bool> m_completed{false};
  Outcome m_outcome;
  bool m_callerMayWait = false;
  platform::ThreadReactor* m_reactor = nullptr;
};

// "in" or "out".
const char* DirectionText(NrvFire::FW_DIRECTION direction);

}  // namespace platform::nrvfire
