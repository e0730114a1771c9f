// CClientInterface: the core's line to one user's client program. It asks
// the client's questions through a client transport (client_transport.h):
// by default the user's listener pipe "BKWCore_Listener-<SID>" that the
// client serves (listener_pipe_transport.h: it numbers, frames and retries
// each question), or an in-process client given at construction. It makes
// sure the user's client program runs behind the pipe (starting it in the
// user's desktop when it does not), and keeps the client state and
// automatic-login state that the client reports.
//
// Questions: QueryClient asks one question, or two at one moment, each
// ended through its own callback; a caller that waits for the answer does
// so through WaitForAnswer (answer_wait.h), and the question is then
// carried on its own thread, with the same tries and the same result.
// QueryClientAsync queues a question with a record and returns. How each
// travels is the transport's.
//
// The kept client state: a state that keeps the user out (logged out, at
// the login window) is trusted only for the "ClientStateRecheckMs" setting
// (client_settings.h); after that CachedClientState reads as unknown, so
// that the next decision asks the client again and a login at the client
// takes effect even when the client does not report it.
//
// Who answers: the pipe lies in root's folder for the user, where only root
// makes the socket, and the transport only talks to a listener of root's
// own or to the user's client that the core started and found genuine
// (platform/pipe/pipe_peer_check.h); any other process gets no question, as
// if the pipe were missing, and the user gets what a missing client gives.
//
// Starting the client: the client program is the first of "lookward.exe",
// "ksd.exe", "zelvimax.exe" and "wagerlock.exe" found in the folder of the
// "Dir" setting (file names as this system spells them,
// common/loader/module_names.h). It counts as running when the client that
// the core started for the user (its record) is found genuine; one that is
// no longer (traced, a library of the user's in it) is ended. Otherwise it
// is started as the user with the environment of the user's desktop process,
// handed the listener socket and the member's key (client_start.h). Starts
// are throttled per user by the launch layer, so the retries never start
// more than one client per user every few seconds.
//
// Threads and locks: the client-running flag, the client folder and the
// executable name are shared by callers and the pipe's worker under one lock
// of the object, which EnsureClientRunning holds throughout, so concurrent
// callers do not look for or start the client side by side. The two states
// are single 32-bit values read and written whole.
//
// In-process client: given a transport, the object asks it every question;
// the pipe and the client program are then not used, and Start is not
// needed.
//
// Lifetime: construct, Start (the owner's), questions from any thread,
// Stop, delete.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/pipe/pipe_client_query.h"
#include "core/service/client/client_query.h"
#include "core/service/client/client_state.h"
#include "core/service/client/client_transport.h"
#include "core/service/client/listener_pipe_transport.h"
#include "core/service/client/no_desktop_notice.h"
#include "platform/base/win_types.h"

namespace core::service {

inline constexpr std::wstring_view kListenerPipePrefix = L"BKWCore_Listener-";

class CClientInterface : public IClientQuery, private CListenerPipeTransport::Program {
 public:
  // Tries of one question and rounds of sending within a try (on the
  // pipe), and rounds of looking for (and starting) the client within one
  // check.
  static constexpr int kQueryTries = CListenerPipeTransport::kQueryTries;
  static constexpr int kSendRounds = CListenerPipeTransport::kSendRounds;
  static constexpr int kStartRounds = 5;

  // The transport on the pipe "BKWCore_Listener-" + `userSid`; no thread
  // yet. With `transport`, every question goes to it instead (see above).
  explicit CClientInterface(std::wstring_view userSid, std::shared_ptr<IClientTransport> transport = nullptr);
  ~CClientInterface() override;

  // Client state := `state` (ClientState_Unknown for 0); the automatic-login
  // answer is forgotten, so that it is asked again.
  virtual void SetClientState(std::int32_t state);

  // Asks `questions` from `from` (IClientQuery): for an asker that waits,
  // each question is carried on its thread in turn, with the transport's
  // tries (a waited question: on the pipe, a connection of the asking
  // thread's, apart from those of the questions nobody waits for); for any
  // other, the questions go out together where the transport can, and each
  // callback runs on the pipe client's exchange loop, on the worker, or at
  // once on the calling thread (a transport that answers at once, a
  // stopped client). Stop ends a question still out with
  // ClientAnswer_NoAnswer.
  void QueryClient(ClientQuestions questions, AskedFrom from) override;

  // Starts the transport's threads (the pipe's worker); false when they
  // cannot start.
  virtual bool Start();
  // Also ends every question of QueryClient still out (see above).
  virtual void Stop();
  // Waits until every question asked so far has ended (see
  // IClientTransport::WaitQuiet).
  bool WaitQuiet(DWORD timeoutMs);
  // The pipe's waits (see CNamedPipeClient::SetTimeLimits); nothing with
  // another transport.
  void SetTimeLimits(DWORD queryWaitMs, DWORD pipeWaitMs);
  // Queues `request` with the connection id and the asker's tag and returns
  // its record at once (keep flag false); nobody has to wait for it. With a
  // transport the record comes back served (done event set).
  PipeClientQueryPtr QueryClientAsync(LONGLONG connectionId, std::wstring_view caller, std::wstring_view request);

  // True when the client program runs as the user (or none is installed,
  // or a transport stands for it), starting it when needed; see above.
  bool EnsureClientRunning();
  // Ends the client program the core started for the user and starts it
  // again, as a client takes the suite's mode (provider mode or not) at its
  // start. The client is asked to end first (it logs the member out and
  // reports her time) and killed when it has not ended within kEndGrace.
  // The start is tried until kRestartLimit has passed or `stopping` says
  // so. False when no client program was started (none on the pipe road,
  // or it did not come up: the next question tries again).
  static constexpr std::chrono::milliseconds kEndGrace{10000};
  static constexpr std::chrono::milliseconds kRestartLimit{20000};
  bool RestartClient(const std::function<bool()>& stopping = {});

  // Takes the client folder (up to and including the last "/" or "\") and
  // the executable name (after it) from a full path; a path without either
  // changes nothing.
  virtual void SetClientPath(std::wstring_view fullPath);
  // The client folder: the kept one, else the "Dir" setting (kept once not
  // empty); empty while there is none.
  std::wstring GetClientDir();
  // The client's executable name as the suite names it ("ksd.exe"): the kept
  // one, else the first of the four programs that exists in `folder` (kept
  // once found); empty when none does.
  std::wstring GetClientExeName(std::wstring_view folder);
  // ClientKind of GetClientExeName(folder).
  int GetClientKind(std::wstring_view folder);
  // The same for the client folder (GetClientDir).
  virtual int GetClientKind() { return GetClientKind(GetClientDir()); }
  // Starts the program at `fullPath` in the user's desktop; false when the
  // user has no desktop process or the start was refused, throttled or
  // failed.
  bool LaunchClient(std::wstring_view fullPath);

  const std::wstring& UserSid() const { return m_strUserSid; }
  // The kept client state, or ClientState_Unknown when it is a state that
  // keeps the user out and is older than the recheck time (see above).
  std::int32_t CachedClientState() const;
  // The kept client state however old it is.
  std::int32_t StoredClientState() const { return m_clientState.load(); }
  std::int32_t CachedAutoLoginState() const { return m_autoLoginState.load(); }
  // How long a state that keeps the user out is trusted; read from the
  // setting at construction. Any time, from any thread.
  void SetClientStateRecheckMs(std::uint32_t ms) { m_stateRecheckMs.store(ms); }

 protected:
  // Keeps `state` as of now.
  void StoreClientState(std::int32_t state);
  void StoreAutoLoginState(std::int32_t state) { m_autoLoginState.store(state); }

 private:
  // The pipe's view of the client program (CListenerPipeTransport::Program).
  bool MakeSureRunning() override;
  void ForgetRunning() override;
  bool KnownRunning() override { return m_bClientRunning.load(); }
  bool Running() override;

  // The same as the public ones, with m_lock held.
  bool EnsureClientRunningLocked();
  std::wstring ClientDirLocked();
  std::wstring ClientExeNameLocked(std::wstring_view folder);

  const std::wstring m_strUserSid;
  CListenerPipeTransport* m_pipe = nullptr;  // the transport when it is the pipe
  std::shared_ptr<IClientTransport> m_transport;
  std::mutex m_lock;                    // guards the three below
  // Written under m_lock; read without it by the no-wait road.
  std::atomic<bool> m_bClientRunning{false};
  std::wstring m_strClientDir;
  std::wstring m_strClientExeName;
  std::atomic<std::int32_t> m_clientState{ClientState_Unknown};
  std::atomic<std::int64_t> m_stateKeptAtMs{0};  // steady clock, when m_clientState was last written
  std::atomic<std::uint32_t> m_stateRecheckMs;
  std::atomic<std::int32_t> m_autoLoginState{AutoLogin_NotAsked};
  // The journal's word when she has no desktop to start her client in.
  CNoDesktopNotice m_noDesktop;
};

// The client programs in the order they are looked for, with their kinds.
struct ClientProgram {
  const wchar_t* name;
  ClientKind kind;
};
inline constexpr ClientProgram kClientPrograms[] = {
    {L"lookward.exe", ClientKind_Lookward},
    {L"ksd.exe", ClientKind_Ksd},
    {L"zelvimax.exe", ClientKind_Zelvimax},
    {L"wagerlock.exe", ClientKind_Wagerlock},
};

// `folder` joined with the file of the program `exeName` as this system
// names it ("<folder>/ksd" for "ksd.exe").
std::wstring ClientProgramPath(std::wstring_view folder, std::wstring_view exeName);

}  // namespace core::service
