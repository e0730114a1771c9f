#include "platform/nrvfire/engine/testing/stub_plugin.h"

#include <arpa/inet.h>

namespace platform::nrvfire {

using namespace NrvFire;

namespace {

std::size_t Index(StubCallback callback) { return static_cast<std::size_t>(callback); }

std::string ReadChunk(IRequest* request) {
  std::string bytes;
  const IStreamIo* io = request->GetStreamData();
  const IStreamData* stream = io != nullptr ? io->GetStream() : nullptr;
  if (stream == nullptr) return bytes;
  FW_STREAM_PIECE piece;
  for (std::uint32_t i = 0; stream->GetPiece(i, &piece); ++i) {
    bytes.append(reinterpret_cast<const char*>(piece.data), static_cast<std::size_t>(piece.length));
  }
  return bytes;
}

}  // namespace

void StubPlugin::SetAnswer(StubCallback callback, StubAnswer answer) {
  std::lock_guard lock(m_mutex);
  m_answers[Index(callback)] = std::move(answer);
}

void StubPlugin::SetSink(IStreamInspectSink* sink) {
  std::lock_guard lock(m_mutex);
  m_sink = sink;
}

void StubPlugin::SetHook(std::function<void(StubCallback, IRequest*)> hook) {
  std::lock_guard lock(m_mutex);
  m_hook = std::move(hook);
}

void StubPlugin::SetHoldFilter(std::function<bool(IRequest*)> filter) {
  std::lock_guard lock(m_mutex);
  m_holdFilter = std::move(filter);
}

StubAnswer StubPlugin::AnswerFor(StubCallback callback, IRequest* request) {
  std::function<void(StubCallback, IRequest*)> hook;
  StubAnswer answer;
  {
    std::lock_guard lock(m_mutex);
    ++m_calls[Index(callback)];
    if (request->GetConnection() != nullptr) m_lastEndpoint = request->GetConnection()->GetInjectionEndpoint();
    hook = m_hook;
    answer = m_answers[Index(callback)];
  }
  if (hook) hook(callback, request);
  return answer;
}

void StubPlugin::SetConnectWithoutWaiting(bool quick) {
  std::lock_guard lock(m_mutex);
  m_connectWithoutWaiting = quick;
}

bool StubPlugin::DecidesConnectWithoutWaiting(IRequest*) {
  std::lock_guard lock(m_mutex);
  return m_connectWithoutWaiting;
}

FWSTATUS StubPlugin::RedirectOutboundConnect(IRequest* request) {
  const StubAnswer answer = AnswerFor(StubCallback::kRedirect, request);
  if (answer.redirectAddress) {
    request->GetActionHandler()->RedirectConnection(*answer.redirectAddress, htons(answer.redirectPort),
                                                    request->GetConnection()->GetProcessId());
  }
  if (answer.action) request->GetActionHandler()->SetAction(*answer.action, 0, 30, 0);
  return FWSTATUS_SUCCESS;
}

FWSTATUS StubPlugin::ConnectInbound(IRequest* request) { return Connect(StubCallback::kConnectInbound, request); }
FWSTATUS StubPlugin::ConnectOutbound(IRequest* request) { return Connect(StubCallback::kConnectOutbound, request); }

FWSTATUS StubPlugin::Connect(StubCallback callback, IRequest* request) {
  const StubAnswer answer = AnswerFor(callback, request);
  if (answer.needData) request->NeedTcpStreamData();
  if (answer.redirectAddress) {
    request->GetActionHandler()->RedirectConnection(*answer.redirectAddress, htons(answer.redirectPort),
                                                    request->GetConnection()->GetProcessId());
  }
  if (answer.action) request->GetActionHandler()->SetAction(*answer.action, 0, 30, 0);
  if (answer.connectPending) {
    std::lock_guard lock(m_mutex);
    m_held.push_back(Held{request, callback});
    m_changed.notify_all();
    return FWSTATUS_PENDING;
  }
  return FWSTATUS_SUCCESS;
}

FWSTATUS StubPlugin::InspectInbound(IRequest* request) { return Inspect(StubCallback::kInbound, request); }
FWSTATUS StubPlugin::InspectOutbound(IRequest* request) { return Inspect(StubCallback::kOutbound, request); }

FWSTATUS StubPlugin::Inspect(StubCallback callback, IRequest* request) {
  const StubAnswer answer = AnswerFor(callback, request);
  IStreamInspectSink* sink = nullptr;
  {
    std::lock_guard lock(m_mutex);
    m_chunks.push_back(ReadChunk(request));
    sink = m_sink;
  }
  std::optional<FW_ACTION> action = answer.action;
  FW_INJECTION_ENDPOINT endpoint = request->GetConnection()->GetInjectionEndpoint();
  if (answer.injectStale) endpoint.flowCookie ^= 0x5A5A5A5A5A5A5A5Aull;
  bool injected = true;
  for (const auto& [bytes, inbound] : {std::pair{answer.injectInbound, true}, std::pair{answer.injectOutbound, false}}) {
    if (!bytes || sink == nullptr) continue;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    const FWSTATUS status = inbound ? sink->InjectInbound(endpoint, data, bytes->size())
                                    : sink->InjectOutbound(endpoint, data, bytes->size());
    if (status != FWSTATUS_SUCCESS) injected = false;
  }
  if (!injected && answer.onInjectFailure) action = answer.onInjectFailure;
  if (action) request->GetActionHandler()->SetAction(*action, 0, 30, 0);
  if (answer.passNext) request->GetActionHandler()->PassNextBytes(*answer.passNext);
  if (answer.markMessageEnd) request->GetActionHandler()->MarkMessageEnd();

  const bool inbound = callback == StubCallback::kInbound;
  std::function<bool(IRequest*)> holdFilter;
  {
    std::lock_guard lock(m_mutex);
    holdFilter = m_holdFilter;
  }
  StubAnswer::Completion completion = answer.completion;
  if (completion == StubAnswer::Completion::kHold && holdFilter && !holdFilter(request)) {
    completion = StubAnswer::Completion::kBeforeReturn;
  }
  switch (completion) {
    case StubAnswer::Completion::kBeforeReturn:
      if (sink != nullptr) {
        if (inbound) {
          sink->InspectInboundCompleted(request);
        } else {
          sink->InspectOutboundCompleted(request);
        }
      }
      return FWSTATUS_PENDING;
    case StubAnswer::Completion::kNone:
      return FWSTATUS_SUCCESS;
    case StubAnswer::Completion::kHold: {
      std::lock_guard lock(m_mutex);
      m_held.push_back(Held{request, callback});
      m_changed.notify_all();
      return FWSTATUS_PENDING;
    }
    case StubAnswer::Completion::kNever:
      return FWSTATUS_PENDING;
  }
  return FWSTATUS_PENDING;
}

void StubPlugin::ConnectionClosed(IConnection*) {
  std::lock_guard lock(m_mutex);
  ++m_closed;
}

FWSTATUS StubPlugin::OnRegistered() {
  std::lock_guard lock(m_mutex);
  ++m_registered;
  return FWSTATUS_SUCCESS;
}

void StubPlugin::OnUnregistered() {
  std::lock_guard lock(m_mutex);
  ++m_unregistered;
}

int StubPlugin::Calls(StubCallback callback) const {
  std::lock_guard lock(m_mutex);
  return m_calls[Index(callback)];
}

int StubPlugin::Closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

int StubPlugin::Registered() const {
  std::lock_guard lock(m_mutex);
  return m_registered;
}

int StubPlugin::Unregistered() const {
  std::lock_guard lock(m_mutex);
  return m_unregistered;
}

FW_INJECTION_ENDPOINT StubPlugin::LastEndpoint() const {
  std::lock_guard lock(m_mutex);
  return m_lastEndpoint;
}

std::vector<std::string> StubPlugin::Chunks() const {
  std::lock_guard lock(m_mutex);
  return m_chunks;
}

bool StubPlugin::WaitHeld(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_held.size() >= count; });
}

std::vector<FWSTATUS> StubPlugin::CompleteHeld() {
  std::vector<Held> held;
  IStreamInspectSink* sink = nullptr;
  {
    std::lock_guard lock(m_mutex);
    held.swap(m_held);
    sink = m_sink;
  }
  std::vector<FWSTATUS> results;
  for (const Held& entry : held) {
    if (sink == nullptr) {
      results.push_back(FWSTATUS_INVALID_STATE);
    } else if (entry.callback == StubCallback::kInbound || entry.callback == StubCallback::kConnectInbound) {
      results.push_back(sink->InspectInboundCompleted(entry.request));
    } else {
      results.push_back(sink->InspectOutboundCompleted(entry.request));
    }
  }
  return results;
}

std::optional<FWSTATUS> StubPlugin::CompleteOldestHeld(std::optional<FW_ACTION> action) {
  Held entry{};
  IStreamInspectSink* sink = nullptr;
  {
    std::lock_guard lock(m_mutex);
    if (m_held.empty()) return std::nullopt;
    entry = m_held.front();
    m_held.erase(m_held.begin());
    sink = m_sink;
  }
  if (sink == nullptr) return FWSTATUS_INVALID_STATE;
  if (action) entry.request->GetActionHandler()->SetAction(*action, 0, 30, 0);
  const bool inbound = entry.callback == StubCallback::kInbound || entry.callback == StubCallback::kConnectInbound;
  return inbound ? sink->InspectInboundCompleted(entry.request) : sink->InspectOutboundCompleted(entry.request);
}

std::size_t StubPlugin::HeldCount() const {
  std::lock_guard lock(m_mutex);
  return m_held.size();
}

}  // namespace platform::nrvfire
