// The link to the member's client over her filter link
// (common/requestport/filter_link.h): a Unix stream socket that her genuine
// client binds in the suite's data folder. Who listens there is proven by
// the kernel, not by a name or a path: a Unix socket carries the
// credentials of the process that listened on it (SO_PEERCRED, and its
// supplementary groups, SO_PEERGROUPS). The link asks only
//   - a listener of the member's own uid that holds the suite's group,
//     which the core gives to the client it starts and to nothing else of
//     hers (core/service/client/client_start.h), or
//   - a listener of root's.
// A listener of hers without the group, another member's, or nothing at
// all: the link is not opened and nothing is asked.
//
// The link never starts a client: one the member's program started could
// never hold the group. Its socket (platform/pipe/unix_stream.h) is
// non-blocking and closed on exec; each step waits for at most its
// time-out.
//
// The program may close the link's descriptor behind the filter's back
// (closefrom, a daemon closing all its files) and get the number again for
// a file of its own: the link checks that its descriptor is still the
// socket it opened before each use, and forgets it otherwise, so that a
// question never goes to the program's own file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/file_identity.h"
#include "platform/pipe/unix_peer.h"
#include "sockfilter/core/link_transport.h"

namespace sockfilter {

// The credentials the kernel recorded for a listener.
using ListenerCredentials = platform::pipe::UnixPeerCredentials;

// Whether a listener with `credentials` may answer for a program of
// `ownUid`: root's, or `ownUid`'s holding the suite's group `suiteGid`
// (none known: only root's).
bool IsGenuineListener(const ListenerCredentials& credentials, std::uint32_t ownUid,
                       std::optional<std::uint32_t> suiteGid);

class UnixLinkTransport final : public LinkTransport {
 public:
  struct Options {
    std::filesystem::path path;  // the member's filter link
    std::uint32_t uid = 0;       // the member
    std::optional<std::uint32_t> suiteGid;
    int connectTimeoutMs = 5000;
    int sendTimeoutMs = 500;
    int receiveTimeoutMs = 1500;
    // Called with each descriptor the link opens and closes, so that the
    // owner can tell its own socket from the program's.
    std::function<void(int fd, bool open)> noteSocket;
  };

  explicit UnixLinkTransport(Options options) : m_options(std::move(options)) {}
  ~UnixLinkTransport() override { Close(); }

  OpenResult Open() override;
  void Close() override;
  bool IsOpen() const override;
  bool Send(std::string_view bytes) override;
  bool Receive(std::string& bytes) override;
  void PauseMs(int ms) override;
  std::int64_t NowMs() override;

  // The link's descriptor; -1 when closed.
  int Descriptor() const { return m_fd.load(); }
  // The program closed `fd`, or put another file at its number: when it is
  // the link's, the link forgets it (without closing it again).
  void ForgetIfLink(int fd);
  // In a forked child: the parent's link is the parent's. Its descriptor is
  // closed here without a word on it, and the link starts closed.
  void DropAfterFork();
  // Why the last open failed, for a test's message and the program's log;
  // from any thread.
  std::string LastError() const;

 private:
  // A connected socket to the link whose listener is genuine, or -1.
  int Connect();
  void SetError(std::string why);

  Options m_options;
  std::atomic<int> m_fd{-1};
  platform::FileIdentity m_identity;
  mutable std::mutex m_errorMutex;
  std::string m_lastError;
};

}  // namespace sockfilter
