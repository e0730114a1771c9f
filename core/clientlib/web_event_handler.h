// The listener pipe server: the user's pipe "BKWCore_Listener-<SID>" on
// which the core asks the client its questions. Each question goes to the
// client's content listener and its answer back as one message; with no
// listener, or a listener that fails, the answer is empty.
//
// The pipe is a socket in root's folder for the user (0700, socket 0600),
// which the core binds and hands to the client it starts
// (platform/pipe/inherited_listener.h): root and the user can reach it.
// Root (the core) and this process are answered whatever they ask. Another
// process of the user is answered only when it is the installed
// configuration tool (IsOwnUsersProgramPeer) and asks one of its three
// requests (the administration window, with or without the access code,
// and closing the windows): any other question from the user's programs
// would read the user's decisions or forge usage records. Anyone else is
// refused. The stop word ends the server only when it comes from this
// process.
//
// Questions are answered several at once (kListenerHandlerThreads): one
// thread reads and answers while the questions come quickly, and another
// takes over the reading when an answer takes the client long (a page the
// categorisation server is slow to categorise), so such a question holds up
// the others for a moment only; the listener is called on those threads at
// the same time.
//
// The answer buffer holds the largest answer the core reads: the client's
// keyword and private-data lists travel inline, and a list of several
// thousand words is far beyond the 4,096 units a URL's answer needs. Buffers are
// taken from a small pool, one per question being answered; one that held a
// long answer is given back to the system rather than kept.
//
// StopListenerServer joins the server's threads before it returns, so the
// client may free its listener at once afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/pipeserver/named_pipe_server.h"
#include "core/clientlib/nrvbkwcore.h"
#include "platform/pipe/pipe_frame.h"

namespace core::clientlib {

// The longest answer, terminator included: as many units as the core takes
// in one message on its end of the pipe (16 MB), so no list the core could
// read is refused here.
inline constexpr DWORD kAnswerBufferUnits = static_cast<DWORD>(platform::pipe::kDefaultMaxMessageSize / 2);
// Questions answered at once.
inline constexpr std::size_t kListenerHandlerThreads = 4;

// "BKWCore_Listener-" + the SID of this process's user (nothing after the
// dash when it cannot be read).
std::wstring ListenerPipeName();

// Whether a framed request ("<id>!<body>~~!") is one the configuration tool
// sends: "PX:adminwnd", "PX:nownd", or "PX:adminwndlogin" and a code.
bool IsConfigToolRequest(const std::wstring& request);

// Whether a framed request is the core's program report ("AR:"), which the
// core sends with the connection's own question and whose answer it never
// reads.
bool IsProgramReport(std::wstring_view request);

// The installed configuration tool: "lwsetup" in the folder of the "Dir"
// setting; empty without that setting.
std::filesystem::path InstalledConfigTool();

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
  // The program report's answer goes out with the question after it.
  bool AnswerUnread(const std::wstring& request) const override;

 private:
  // A buffer of kAnswerBufferUnits units from the pool (or new), and back.
  std::unique_ptr<wchar_t[]> TakeBuffer();
  void GiveBack(std::unique_ptr<wchar_t[]> buffer, std::size_t used);

  std::atomic<NrvBKWCore::IContentListener*> m_listener{nullptr};
  std::mutex m_buffersLock;
  std::vector<std::unique_ptr<wchar_t[]>> m_buffers;
  const std::uint32_t m_ownUid;
  const std::int32_t m_ownPid;
};

}  // namespace core::clientlib
