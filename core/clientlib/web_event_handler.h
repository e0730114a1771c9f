// The listener pipe server: the user's pipe "BKWCore_Listener-<SID>" on
// which the core asks the client its questions. Each question goes to the
// client's content listener and its answer back as one message; with no
// listener, or a listener that fails, the answer is empty.
//
// The pipe is a socket in root's folder for the user (0700, socket 0600),
// which the core binds and hands to the client it starts
// (platform/pipe/inherited_listener.h): only root can reach it. Only root
// (the core) and the user itself are answered: anyone else would read the
// user's decisions or forge usage records. The stop word ends the server
// only when it comes from this process.
//
// StopListenerServer joins the server thread before it returns, so the
// client may free its listener at once afterwards.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/pipeserver/named_pipe_server.h"
#include "core/clientlib/nrvbkwcore.h"

namespace core::clientlib {

inline constexpr DWORD kAnswerBufferUnits = 4096;

// "BKWCore_Listener-" + the SID of this process's user (nothing after the
// dash when it cannot be read).
std::wstring ListenerPipeName();

class CWebEventHandler final : public CNamedPipeServer {
 public:
  CWebEventHandler();
  ~CWebEventHandler() override;

  // Starts serving the pipe of this process's user; true when the pipe and
  // its thread run. `pipeName` replaces the user's pipe name (tests).
  bool StartListenerServer(const std::wstring& pipeName = ListenerPipeName());
  // Stops the server (its thread joined) and clears the listener.
  void StopListenerServer();

  NrvBKWCore::IContentListener* Listener() const { return m_listener.load(); }
  void SetListener(NrvBKWCore::IContentListener* listener) { m_listener.store(listener); }

  bool HandleRequest(const std::wstring& request, const platform::pipe::PeerCredentials& peer,
                     std::wstring& answer) override;

 private:
  std::atomic<NrvBKWCore::IContentListener*> m_listener{nullptr};
  std::vector<wchar_t> m_answer;  // used by the server thread alone
  const std::uint32_t m_ownUid;
};

}  // namespace core::clientlib
