#include "core/service/client/client_interface.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "common/loader/module_names.h"
#include "common/protocol/client_protocol.h"
#include "common/text/conversions.h"
#include "core/service/client/client_settings.h"
#include "core/service/client/client_start.h"
#include "core/service/client/listener_message_id.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_accounts.h"
#include "core/service/helpers/core_settings.h"
#include "platform/base/blocking_check.h"
#include "platform/launch/desktop_launch.h"
#include "platform/pipe/pipe_peer_check.h"
#include "platform/process/client_record.h"
#include "platform/process/genuine_process.h"
#include "platform/registry/key_handle.h"
#include "platform/registry/reg_key.h"
#include "platform/text/codec.h"

namespace core::service {
namespace {

// The platform's desktop shell, which stands for the user's desktop session.
constexpr wchar_t kDesktopShell[] = L"explorer.exe";

// The status the pipe's worker would have left on a queued question's record
// for a transport's result (the reverse of CheckForClientResponse's reading).
PipeClientStatus PipeStatusOf(ClientAnswerResult result) {
  switch (result) {
    case ClientAnswer_Answered:
      return PipeClientStatus_Success;
    case ClientAnswer_NotReached:
      return PipeClientStatus_NoClientStart;
    default:
      return PipeClientStatus_NoReceive;
  }
}

std::int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::wstring ClientProgramPath(std::wstring_view folder, std::wstring_view exeName) {
  std::wstring path(folder);
  path += L'/';
  path += common::loader::PlatformFileName(exeName);
  return path;
}

CClientInterface::CClientInterface(std::wstring_view userSid, std::shared_ptr<IClientTransport> transport)
    : CNamedPipeClient(std::wstring(kListenerPipePrefix) + std::wstring(userSid)),
      m_strUserSid(userSid),
      m_transport(std::move(transport)),
      m_stateRecheckMs(ReadClientStateRecheckSetting()) {}

// Stopped here already: the worker may still be in a virtual of this class.
CClientInterface::~CClientInterface() { Stop(); }

void CClientInterface::SetClientState(std::int32_t state) {
  m_autoLoginState.store(AutoLogin_NotAsked);
  StoreClientState(state == 0 ? ClientState_Unknown : state);
}

void CClientInterface::StoreClientState(std::int32_t state) {
  // The time first: a reader that sees the new state never pairs it with
  // an older time (it may pair the old state with the new time, which only
  // trusts that one a little longer).
  m_stateKeptAtMs.store(SteadyNowMs());
  m_clientState.store(state);
}

std::int32_t CClientInterface::CachedClientState() const {
  const std::int32_t state = m_clientState.load();
  if (state != ClientState_LoggedOut && state != ClientState_LoginWindow) return state;
  // Nothing tells the core when the user logs in at the client unless the
  // client reports it; a state that keeps the user out is asked again now
  // and then rather than trusted until the service restarts.
  const std::int64_t age = SteadyNowMs() - m_stateKeptAtMs.load();
  return age >= static_cast<std::int64_t>(m_stateRecheckMs.load()) ? ClientState_Unknown : state;
}

ClientAnswerResult CClientInterface::QueryClient(std::wstring_view request, std::wstring& answer) {
  // Also with a transport that answers at once: the client's real answer
  // can take up to the query wait.
  platform::AssertMayBlock("waited client question");
  if (m_transport) {
    std::wstring got;
    const ClientAnswerResult result = m_transport->Ask(request, got);
    if (result == ClientAnswer_Answered) answer = std::move(got);
    return result;
  }
  // One id for every try, so that a late answer to an earlier try still
  // names this question.
  return RunTries(request, NextListenerMessageId(), 0, 0, ClientAnswer_NoStatus, answer);
}

ClientAnswerResult CClientInterface::RunTries(std::wstring_view request, std::uint32_t id, int attempt,
                                              int firstRound, ClientAnswerResult remembered, std::wstring& answer) {
  for (; attempt < kQueryTries; ++attempt, firstRound = 0) {
    std::wstring got;
    switch (TrySend(request, id, got, firstRound)) {
      case PipeClientStatus_Success:
        answer = std::move(got);
        return ClientAnswer_Answered;
      case PipeClientStatus_NoClientStart:
      case PipeClientStatus_NoSend:
        remembered = ClientAnswer_NotReached;
        break;
      case PipeClientStatus_NoReceive:
        remembered = ClientAnswer_NoAnswer;
        break;
      case PipeClientStatus_NoProcessed:
        // The worker is stuck past the caller's wait: another try would only
        // wait behind it again.
        return ClientAnswer_NoAnswer;
      default:
        break;
    }
  }
  return remembered;
}

void CClientInterface::QueryClientNoWait(std::wstring_view request, ClientAnswerCallback done) {
  if (m_transport) {
    m_transport->AskAsync(request, std::move(done));
    return;
  }
  auto question = std::make_shared<NoWaitQuestion>();
  question->id = NextListenerMessageId();
  question->message = common::protocol::BuildClientRequestUtf16Le(question->id, request);
  question->done = [done = std::move(done)](ClientAnswerResult result, std::string answer) {
    done(result, platform::text::Utf16LeToWide(answer));
  };
  NextNoWaitTry(question);
}

void CClientInterface::AskClientNoWait(std::initializer_list<std::string_view> ansiQuestion,
                                       ClientAnswerBytesCallback done) {
  if (m_transport) {
    std::string joined;
    for (std::string_view piece : ansiQuestion) joined += piece;
    m_transport->AskAsync(common::text::AnsiToWide(joined),
                          [done = std::move(done)](ClientAnswerResult result, std::wstring answer) {
                            done(result, platform::text::WideToUtf16Le(answer));
                          });
    return;
  }
  auto question = std::make_shared<NoWaitQuestion>();
  question->id = NextListenerMessageId();
  question->message = common::protocol::BuildClientRequestUtf16Le(question->id, ansiQuestion);
  question->done = std::move(done);
  NextNoWaitTry(question);
}

void CClientInterface::QueryClientNoWait(std::initializer_list<std::wstring_view> question,
                                         ClientAnswerBytesCallback done) {
  if (m_transport) {
    std::wstring joined;
    for (std::wstring_view piece : question) joined += piece;
    m_transport->AskAsync(joined, [done = std::move(done)](ClientAnswerResult result, std::wstring answer) {
      done(result, platform::text::WideToUtf16Le(answer));
    });
    return;
  }
  auto asked = std::make_shared<NoWaitQuestion>();
  asked->id = NextListenerMessageId();
  asked->message = common::protocol::BuildClientRequestUtf16Le(asked->id, question);
  asked->done = std::move(done);
  NextNoWaitTry(asked);
}

bool CClientInterface::ClientKnownRunning() {
  // Read without the lock: a check in progress may take long (a process
  // scan, a start), and it is the worker's to wait for, not this caller's;
  // nor may a brief holder of the lock send a question the waited way.
  return m_bClientRunning.load();
}

void CClientInterface::NextNoWaitTry(const NoWaitPtr& question) {
  if (question->attempt >= kQueryTries) {
    question->done(question->remembered, {});
    return;
  }
  if (!ClientKnownRunning()) {
    HandToWorker(question, 0);
    return;
  }
  // A later try sends the same message again.
  AskAsyncBytes(question->message, [this, question](PipeClientStatus status, std::string reply) {
    switch (status) {
      case PipeClientStatus_Success:
        question->done(ClientAnswer_Answered, std::move(reply));
        return;
      case PipeClientStatus_NoSend:
        // The pipe is gone: the client is looked for (and perhaps
        // started) before the next round, which waits.
        question->remembered = ClientAnswer_NotReached;
        HandToWorker(question, 1);
        return;
      case PipeClientStatus_NoReceive:
        question->remembered = ClientAnswer_NoAnswer;
        break;
      case PipeClientStatus_NoProcessed:
        question->done(ClientAnswer_NoAnswer, {});
        return;
      default:
        break;
    }
    ++question->attempt;
    NextNoWaitTry(question);
  });
}

void CClientInterface::HandToWorker(const NoWaitPtr& question, int firstRound) {
  {
    std::lock_guard guard(m_workerTriesLock);
    // A worker that never started (or has stopped) would never serve it.
    if (!m_workerTriesClosed && GetThreadId() != 0) {
      m_workerTries.push_back({question, firstRound});
      RequestWork();
      return;
    }
  }
  question->done(ClientAnswer_NoAnswer, {});
}

void CClientInterface::Stop() {
  CNamedPipeClient::Stop();
  std::deque<WorkerTry> left;
  {
    std::lock_guard guard(m_workerTriesLock);
    m_workerTriesClosed = true;
    left.swap(m_workerTries);
  }
  for (const WorkerTry& work : left) work.question->done(ClientAnswer_NoAnswer, {});
}

ClientAnswerResult CClientInterface::AskClient(std::string_view request, std::string& answer) {
  std::wstring wide;
  const ClientAnswerResult result = QueryClient(common::text::AnsiToWide(request), wide);
  if (result == ClientAnswer_Answered) answer = common::text::WideToAnsi(wide);
  return result;
}

PipeClientQueryPtr CClientInterface::QueryClientAsync(LONGLONG connectionId, std::wstring_view caller,
                                                      std::wstring_view request) {
  if (!m_transport) {
    return QueryAsync(connectionId, caller, common::protocol::BuildClientRequest(NextListenerMessageId(), request),
                      false);
  }
  // The record holds the body as the transport got it: no frame, no id.
  auto query = std::make_shared<CPipeClientQuery>(connectionId, std::wstring(caller), std::wstring(request));
  query->SetKeep(false);
  std::wstring reply;
  const ClientAnswerResult result = m_transport->Post(request, reply);
  // As the worker leaves a record: the reply only with an answer, and
  // before the final status.
  if (result == ClientAnswer_Answered) query->SetResponse(std::move(reply));
  query->SetStatus(PipeStatusOf(result));
  query->DoneEvent().Set();
  return query;
}

PipeClientStatus CClientInterface::TrySend(std::wstring_view request, std::uint32_t id, std::wstring& answer,
                                           int firstRound) {
  if (firstRound == 0) {
    if (!EnsureClientRunning()) return PipeClientStatus_NoClientStart;
  } else {
    ClearClientRunning();
    EnsureClientRunning();
  }
  const std::wstring message = common::protocol::BuildClientRequest(id, request);
  for (int round = firstRound; round < kSendRounds; ++round) {
    const PipeClientStatus status = Query(message, answer);
    if (status != PipeClientStatus_NoSend) return status;
    ClearClientRunning();
    EnsureClientRunning();
  }
  return PipeClientStatus_NoSend;
}

bool CClientInterface::DoWork() {
  // The questions of QueryClientNoWait that need the client looked for go
  // first: their askers' requests are held until then.
  for (;;) {
    WorkerTry work;
    {
      std::lock_guard guard(m_workerTriesLock);
      if (m_workerTries.empty()) break;
      work = std::move(m_workerTries.front());
      m_workerTries.pop_front();
    }
    NoWaitQuestion& question = *work.question;
    std::wstring answer;
    const ClientAnswerResult result =
        IsStopRequested()
            ? ClientAnswer_NoAnswer
            : RunTries(common::protocol::ClientRequestBodyOfUtf16Le(question.id, question.message), question.id,
                       question.attempt, work.firstRound, question.remembered, answer);
    question.done(result, result == ClientAnswer_Answered ? platform::text::WideToUtf16Le(answer) : std::string());
  }
  EnsureClientRunning();
  while (!m_queue.IsEmpty() && !IsStopRequested()) {
    const PipeClientQueryPtr query = m_queue.PopFront();
    if (!query) break;
    query->SetStatus(PipeClientStatus_Pending);
    std::wstring reply;
    PipeClientStatus status = PipeClientStatus_Pending;
    bool released = false;
    for (int round = 0; round < kSendRounds; ++round) {
      if (round > 0) {
        // A service on its way down starts no client.
        if (IsStopRequested()) break;
        ClearClientRunning();
        EnsureClientRunning();
      }
      status = TransactQueued(query->Request(), reply, released);
      if (status != PipeClientStatus_NoSend) break;
    }
    ReleaseQueued(released);
    // The reply first: a reader that sees the final status finds it whole.
    query->SetResponse(std::move(reply));
    query->SetStatus(IsClientRunning() ? status : PipeClientStatus_NoClientStart);
    query->DoneEvent().Set();
  }
  return true;
}

void CClientInterface::ClearClientRunning() {
  std::lock_guard guard(m_lock);
  m_bClientRunning = false;
}

bool CClientInterface::IsClientRunning() {
  std::lock_guard guard(m_lock);
  return m_bClientRunning;
}

bool CClientInterface::EnsureClientRunning() {
  if (m_transport) return true;
  std::lock_guard guard(m_lock);
  return EnsureClientRunningLocked();
}

bool CClientInterface::EnsureClientRunningLocked() {
  if (m_bClientRunning) return true;
  const std::wstring folder = ClientDirLocked();
  const std::wstring name = ClientExeNameLocked(folder);
  const std::optional<std::uint32_t> uid = platform::registry::UidFromSid(m_strUserSid);
  // No client program installed, or root's own pipe: nothing is started, and
  // the pipe alone decides. Its server must be root's own, or a client that
  // the suite started for the user some other way (a tool) and is found
  // genuine now.
  if (name.empty() || (uid && *uid == 0)) {
    if (uid && *uid != 0) platform::pipe::VerifyListenerServer(*uid);
    m_bClientRunning = true;
    return true;
  }
  if (!uid) return false;
  for (int round = 0; round < kStartRounds; ++round) {
    const platform::process::GenuineVerdict verdict = platform::pipe::VerifyListenerServer(*uid);
    if (verdict == platform::process::GenuineVerdict::kGenuine) {
      m_bClientRunning = true;
      return true;
    }
    if (verdict != platform::process::GenuineVerdict::kNotStartedBySuite &&
        verdict != platform::process::GenuineVerdict::kGone) {
      // The client the core started is no longer one to trust (traced, a
      // library of the user's own in it, its socket shared): it goes, and a
      // fresh one is started; meanwhile nothing is asked of it.
      CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(
          L"CClientInterface::EnsureClientRunning() - client ended",
          m_strUserSid + L" " + common::text::AnsiToWide(platform::process::GenuineVerdictName(verdict)));
      platform::process::EndRecordedClient(*uid);
    }
    LaunchClient(ClientProgramPath(folder, name));
  }
  return false;
}

void CClientInterface::SetClientPath(std::wstring_view fullPath) {
  const std::size_t slash = fullPath.find_last_of(L"/\\");
  if (slash == std::wstring_view::npos) return;
  std::lock_guard guard(m_lock);
  m_strClientDir.assign(fullPath.substr(0, slash + 1));
  m_strClientExeName.assign(fullPath.substr(slash + 1));
}

std::wstring CClientInterface::GetClientDir() {
  std::lock_guard guard(m_lock);
  return ClientDirLocked();
}

std::wstring CClientInterface::ClientDirLocked() {
  if (!m_strClientDir.empty()) return m_strClientDir;
  platform::registry::RegKey key;
  std::wstring value;
  if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS &&
      key.QueryString(L"Dir", value) == ERROR_SUCCESS) {
    value.resize(std::wstring_view(value.c_str()).size());
    m_strClientDir = value;
  }
  return m_strClientDir;
}

std::wstring CClientInterface::GetClientExeName(std::wstring_view folder) {
  std::lock_guard guard(m_lock);
  return ClientExeNameLocked(folder);
}

std::wstring CClientInterface::ClientExeNameLocked(std::wstring_view folder) {
  if (!m_strClientExeName.empty()) return m_strClientExeName;
  for (const ClientProgram& program : kClientPrograms) {
    if (FileExists(ClientProgramPath(folder, program.name))) {
      m_strClientExeName = program.name;
      break;
    }
  }
  return m_strClientExeName;
}

int CClientInterface::GetClientKind(std::wstring_view folder) {
  const std::wstring name = GetClientExeName(folder);
  for (const ClientProgram& program : kClientPrograms) {
    // A path given by the client itself names the file as this system does.
    if (name == program.name || name == common::loader::PlatformFileName(program.name)) return program.kind;
  }
  return ClientKind_None;
}

bool CClientInterface::LaunchClient(std::wstring_view fullPath) {
  const TokenPtr desktop = FindProcessTokenForUser(kDesktopShell, m_strUserSid);
  if (!desktop) return false;
  const std::filesystem::path program(common::text::WideToUtf8(fullPath));
  const std::unique_ptr<ClientStartKit> kit = ClientStartKit::Make(desktop->uid());
  if (!kit) {
    CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(L"CClientInterface::LaunchClient() - client not started",
                                                        std::wstring(fullPath) + L" no listener or member key");
    return false;
  }
  const platform::launch::LaunchResult result =
      platform::launch::LaunchInUserDesktop(*desktop, program, nullptr, kit->Extras(program));
  if (result == platform::launch::LaunchResult::Ok) return true;
  if (result != platform::launch::LaunchResult::Throttled) {
    CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(
        L"CClientInterface::LaunchClient() - client not started",
        std::wstring(fullPath) + L" " + common::text::AnsiToWide(platform::launch::LaunchResultName(result)));
  }
  return false;
}

}  // namespace core::service
