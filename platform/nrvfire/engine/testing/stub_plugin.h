// A stream-inspection plug-in that answers each kind of callback with a
// fixed answer, for the engine's tests and the simulator tool: it sets the
// configured action, asks for the data, redirects, injects and completes as
// told, and counts what it was asked.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/nrvfire/fw_plugin.h"
#include "platform/nrvfire/fw_sink.h"

namespace platform::nrvfire {

enum class StubCallback { kRedirect, kConnectInbound, kConnectOutbound, kInbound, kOutbound, kCount };

struct StubAnswer {
  // Passed to SetAction (with 0, 30, 0); none: SetAction is not called.
  std::optional<NrvFire::FW_ACTION> action;
  // Connect callbacks: whether to call NeedTcpStreamData.
  bool needData = true;
  // Redirect and outbound connect callbacks: RedirectConnection to this
  // address and host-order port.
  std::optional<NrvFire::FW_ADDRESS> redirectAddress;
  std::uint16_t redirectPort = 0;
  // Data callbacks: bytes to inject before the action is set.
  std::optional<std::string> injectInbound;
  std::optional<std::string> injectOutbound;
  // Inject into an endpoint the engine never gave (so that it fails).
  bool injectStale = false;
  // Data callbacks: PassNextBytes with this count, after the action.
  std::optional<std::uint64_t> passNext;
  // Data callbacks: MarkMessageEnd, after the action.
  bool markMessageEnd = false;
  // The action instead of `action` when an injection fails.
  std::optional<NrvFire::FW_ACTION> onInjectFailure;
  // Data callbacks: how the decision reaches the engine.
  enum class Completion {
    kBeforeReturn,  // complete through the sink, then return FWSTATUS_PENDING
    kNone,          // return FWSTATUS_SUCCESS, no completion
    kHold,          // return FWSTATUS_PENDING; CompleteHeld completes later
    kNever,         // return FWSTATUS_PENDING and never complete
  };
  Completion completion = Completion::kBeforeReturn;
  // Connect callbacks: return FWSTATUS_PENDING with the action set and hold
  // the request for CompleteHeld (or CompleteOldestHeld).
  bool connectPending = false;
};

class StubPlugin final : public NrvFire::IStreamInspectPlugin {
 public:
  explicit StubPlugin(const GUID& id) : m_id(id) {}

  // Answers set before traffic; the sink from RegisterUserModePlugin.
  void SetAnswer(StubCallback callback, StubAnswer answer);
  void SetSink(NrvFire::IStreamInspectSink* sink);
  // Called at the start of every callback but ConnectionClosed, on the
  // callback's thread, with the callback's request; set before traffic.
  void SetHook(std::function<void(StubCallback, NrvFire::IRequest*)> hook);
  // With Completion::kHold, only the data requests `filter` accepts are
  // held; the others are completed before the return. Set before traffic.
  void SetHoldFilter(std::function<bool(NrvFire::IRequest*)> filter);
  // What DecidesConnectWithoutWaiting answers (false at first).
  void SetConnectWithoutWaiting(bool quick);
  bool DecidesConnectWithoutWaiting(NrvFire::IRequest* request) override;

  NrvFire::FWSTATUS InspectInbound(NrvFire::IRequest* request) override;
  NrvFire::FWSTATUS InspectOutbound(NrvFire::IRequest* request) override;
  NrvFire::FWSTATUS ConnectInbound(NrvFire::IRequest* request) override;
  NrvFire::FWSTATUS ConnectOutbound(NrvFire::IRequest* request) override;
  void ConnectionClosed(NrvFire::IConnection* connection) override;
  NrvFire::FWSTATUS OnRegistered() override;
  void OnUnregistered() override;
  GUID GetPluginId() override { return m_id; }
  NrvFire::FWSTATUS RedirectOutboundConnect(NrvFire::IRequest* request) override;

  int Calls(StubCallback callback) const;
  int Closed() const;
  int Registered() const;
  int Unregistered() const;
  // The chunks the data callbacks saw, in order.
  std::vector<std::string> Chunks() const;
  // The injection endpoint of the last connection a callback saw.
  NrvFire::FW_INJECTION_ENDPOINT LastEndpoint() const;

  // Waits until `count` requests are held (Completion::kHold); false when
  // the wait of `limit` ends first.
  bool WaitHeld(std::size_t count, std::chrono::milliseconds limit);
  // Completes every held request; the sink's results, in order.
  std::vector<NrvFire::FWSTATUS> CompleteHeld();
  // Completes the oldest held request only, with `action` set first when
  // given; none when nothing is held.
  std::optional<NrvFire::FWSTATUS> CompleteOldestHeld(std::optional<NrvFire::FW_ACTION> action = std::nullopt);
  std::size_t HeldCount() const;

 private:
  NrvFire::FWSTATUS Connect(StubCallback callback, NrvFire::IRequest* request);
  NrvFire::FWSTATUS Inspect(StubCallback callback, NrvFire::IRequest* request);
  StubAnswer AnswerFor(StubCallback callback, NrvFire::IRequest* request);

  const GUID m_id;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::array<StubAnswer, static_cast<std::size_t>(StubCallback::kCount)> m_answers{};
  std::array<int, static_cast<std::size_t>(StubCallback::kCount)> m_calls{};
  NrvFire::IStreamInspectSink* m_sink = nullptr;
  std::function<void(StubCallback, NrvFire::IRequest*)> m_hook;
  std::function<bool(NrvFire::IRequest*)> m_holdFilter;
  bool m_connectWithoutWaiting = false;
  int m_closed = 0;
  int m_registered = 0;
  int m_unregistered = 0;
  std::vector<std::string> m_chunks;
  NrvFire::FW_INJECTION_ENDPOINT m_lastEndpoint;
  struct Held {
    NrvFire::IRequest* request;
    StubCallback callback;
  };
  std::vector<Held> m_held;
};

}  // namespace platform::nrvfire
