#include "platform/netfilter/nf_tables_socket.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace platform::netfilter {
namespace {

bool SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(bytes.size());
}

// Whether a whole message starts at `header` within the `remaining` bytes
// of an answer (what NLMSG_OK checks, without comparing a signed length to
// the header's unsigned one).
bool MessageFits(const nlmsghdr* header, int remaining) {
  return remaining >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         header->nlmsg_len <= static_cast<unsigned>(remaining);
}

}  // namespace

std::unique_ptr<NfTablesSocket> NfTablesSocket::Open(std::string* error) {
  UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd) {
    if (error != nullptr) *error = std::string("cannot open a netfilter netlink socket: ") + std::strerror(errno);
    return nullptr;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    if (error != nullptr) *error = std::string("cannot bind a netfilter netlink socket: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<NfTablesSocket>(new NfTablesSocket(std::move(fd)));
}

NfTablesSocket::~NfTablesSocket() = default;

int NfTablesSocket::ReadAnswers(std::uint32_t lastSequence, bool* sawTable) {
  // nf_tables handles a request inside the sender's sendto(), so every
  // answer is queued by the time it returns; a read that would wait means
  // that no more answers come.
  std::vector<std::uint8_t> buffer(64 * 1024);
  int firstError = 0;
  bool lastAnswered = false;
  for (;;) {
    const ssize_t got = recv(m_fd.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (firstError == 0) firstError = -errno;  // ENOBUFS: answers were lost
      break;
    }
    int remaining = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); MessageFits(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          if (firstError == 0) firstError = -EBADMSG;
          continue;
        }
        const auto* answer = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (answer->error != 0 && firstError == 0) firstError = answer->error;
        if (header->nlmsg_seq == lastSequence) lastAnswered = true;
      } else if (header->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE) && sawTable != nullptr) {
        *sawTable = true;
      }
    }
  }
  if (firstError == 0 && !lastAnswered) firstError = -EPROTO;
  return firstError;
}

bool NfTablesSocket::Commit(const NfTablesMessages& batch, std::string* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!SendAll(m_fd.Get(), batch.bytes())) {
    if (error != nullptr) *error = std::string("cannot send to nf_tables: ") + std::strerror(errno);
    return false;
  }
  // The batch's end marker is not answered; the message before it is.
  const int result = ReadAnswers(batch.lastSequence() - 1, nullptr);
  if (result != 0) {
    if (error != nullptr) *error = std::strerror(-result);
    return false;
  }
  return true;
}

bool NfTablesSocket::HasTable(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  NfTablesMessages request;
  request.Begin(NFT_MSG_GETTABLE, NFPROTO_INET, NLM_F_ACK);
  request.PutString(NFTA_TABLE_NAME, name);
  request.End();
  if (!SendAll(m_fd.Get(), request.bytes())) return false;
  bool sawTable = false;
  // A missing table answers ENOENT; either way the table's presence is the
  // answer.
  ReadAnswers(request.lastSequence(), &sawTable);
  return sawTable;
}

}  // namespace platform::netfilter
