#include "platform/ui/gtk/framed_channel.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/pipe/pipe_frame.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <glib-unix.h>

namespace platform::ui {

namespace {
constexpr std::size_t kMaxQueuedBytes = 128u * 1024u * 1024u;
}  // namespace

struct FramedChannel::Impl {
  UniqueFd socket;
  FramedChannelHandlers handlers;
  pipe::FrameDecoder decoder;
  std::string outgoing;
  std::int32_t senderPid = 0;
  guint readWatch = 0;
  guint writeWatch = 0;
  bool open = true;
  // Cleared when the channel goes, so that a handler that destroyed it
  // stops the read loop that called it.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  explicit Impl(std::size_t maxMessageSize) : decoder(maxMessageSize) {}

  void StopWatches() {
    if (readWatch != 0) g_source_remove(readWatch);
    if (writeWatch != 0) g_source_remove(writeWatch);
    readWatch = 0;
    writeWatch = 0;
  }
  // Closes and tells the owner once; false: the owner destroyed the channel.
  bool Close() {
    if (!open) return true;
    open = false;
    StopWatches();
    socket.Reset();
    std::shared_ptr<bool> still = alive;
    if (handlers.closed) handlers.closed();
    return *still;
  }
  void WantWrite();
};

namespace {

gboolean OnWritable(gint, GIOCondition, gpointer data) {
  auto* impl = static_cast<FramedChannel::Impl*>(data);
  while (!impl->outgoing.empty()) {
    const ssize_t sent = ::send(impl->socket.Get(), impl->outgoing.data(), impl->outgoing.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (sent <= 0) {
      impl->writeWatch = 0;
      impl->Close();
      return G_SOURCE_REMOVE;
    }
    impl->outgoing.erase(0, static_cast<std::size_t>(sent));
  }
  impl->writeWatch = 0;
  return G_SOURCE_REMOVE;
}

gboolean OnReadable(gint, GIOCondition, gpointer data) {
  auto* impl = static_cast<FramedChannel::Impl*>(data);
  char buffer[16384];
  for (;;) {
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(impl->socket.Get(), &message, MSG_CMSG_CLOEXEC);
    // Sent along by the kernel where the socket asks for it (SO_PASSCRED):
    // who wrote these bytes, which no sender can make up.
    for (cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
          header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred sender{};
        std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
        impl->senderPid = sender.pid;
      } else if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        // Descriptors nobody asked for are closed, never kept.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
          UniqueFd{fd}.Reset();
        }
      }
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (got <= 0) {
      impl->readWatch = 0;
      impl->Close();
      return G_SOURCE_REMOVE;
    }
    std::string_view bytes(buffer, static_cast<std::size_t>(got));
    while (!bytes.empty()) {
      bytes.remove_prefix(impl->decoder.Feed(bytes));
      if (impl->decoder.state() == pipe::FrameDecoder::State::TooLarge) {
        impl->readWatch = 0;
        impl->Close();
        return G_SOURCE_REMOVE;
      }
      if (impl->decoder.state() != pipe::FrameDecoder::State::Complete) continue;
      std::string message = impl->decoder.TakeMessage();
      std::shared_ptr<bool> still = impl->alive;
      if (impl->handlers.message) impl->handlers.message(std::move(message));
      // The handler may have destroyed the channel (and this source with
      // it) or closed it.
      if (!*still) return G_SOURCE_REMOVE;
      if (!impl->open) return G_SOURCE_REMOVE;
    }
  }
}

}  // namespace

void FramedChannel::Impl::WantWrite() {
  if (writeWatch != 0 || !open) return;
  writeWatch = g_unix_fd_add(socket.Get(), G_IO_OUT, OnWritable, this);
}

std::unique_ptr<FramedChannel> FramedChannel::Adopt(UniqueFd socket, FramedChannelHandlers handlers,
                                                    std::size_t maxMessageSize) {
  if (!socket) return nullptr;
  const int flags = ::fcntl(socket.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.Get(), F_SETFL, flags | O_NONBLOCK) < 0) return nullptr;
  auto impl = std::make_unique<Impl>(maxMessageSize);
  impl->socket = std::move(socket);
  impl->handlers = std::move(handlers);
  impl->readWatch = g_unix_fd_add(impl->socket.Get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  OnReadable, impl.get());
  return std::unique_ptr<FramedChannel>(new FramedChannel(std::move(impl)));
}

FramedChannel::FramedChannel(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

FramedChannel::~FramedChannel() {
  *m_impl->alive = false;
  m_impl->StopWatches();
}

void FramedChannel::Send(std::string_view message) {
  if (!m_impl->open) return;
  // A peer that asks and never reads the answers is not let grow the queue
  // without end.
  if (m_impl->outgoing.size() + message.size() > kMaxQueuedBytes) {
    m_impl->Close();
    return;
  }
  m_impl->outgoing += pipe::EncodeFrame(message);
  m_impl->WantWrite();
}

bool FramedChannel::IsOpen() const { return m_impl->open; }

std::int32_t FramedChannel::SenderPid() const { return m_impl->senderPid; }

}  // namespace platform::ui
