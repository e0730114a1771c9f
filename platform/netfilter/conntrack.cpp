#include "platform/netfilter/conntrack.h"
#include "platform/base/unique_fd.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform::netfilter {
namespace {

// Netlink attributes, appended with their nesting.
class AttributeWriter {
 public:
  explicit AttributeWriter(std::vector<std::uint8_t>& out) : m_out(out) {}
  std::size_t Begin(std::uint16_t type) {
    const std::size_t at = m_out.size();
    Append(type | NLA_F_NESTED, nullptr, 0);
    return at;
  }
  void End(std::size_t at) {
    const auto length = static_cast<std::uint16_t>(m_out.size() - at);
    std::memcpy(m_out.data() + at, &length, sizeof length);
  }
  void Append(std::uint16_t type, const void* data, std::size_t size) {
    nlattr header{};
    header.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
    header.nla_type = type;
    const std::size_t at = m_out.size();
    m_out.resize(at + NLA_HDRLEN + NLA_ALIGN(size), 0);
    std::memcpy(m_out.data() + at, &header, sizeof header);
    if (size != 0) std::memcpy(m_out.data() + at + NLA_HDRLEN, data, size);
  }

 private:
  std::vector<std::uint8_t>& m_out;
};

// Calls `visit(type, payload, size)` for each well-formed attribute of
// [data, data + size); false when one is malformed.
template <typename Visit>
bool ForEachAttribute(const std::uint8_t* data, std::size_t size, Visit visit) {
  std::size_t offset = 0;
  while (offset + NLA_HDRLEN <= size) {
    nlattr header;
    std::memcpy(&header, data + offset, sizeof header);
    if (header.nla_len < NLA_HDRLEN || header.nla_len > size - offset) return false;
    visit(static_cast<std::uint16_t>(header.nla_type & NLA_TYPE_MASK), data + offset + NLA_HDRLEN,
          static_cast<std::size_t>(header.nla_len - NLA_HDRLEN));
    offset += NLA_ALIGN(header.nla_len);
  }
  return true;
}

std::optional<ConntrackTuple> ParseTuple(const std::uint8_t* data, std::size_t size) {
  ConntrackTuple tuple;
  bool have_ports = false;
  bool tcp = false;
  const bool ok = ForEachAttribute(data, size, [&](std::uint16_t type, const std::uint8_t* payload, std::size_t n) {
    if (type == CTA_TUPLE_IP) {
      ForEachAttribute(payload, n, [&](std::uint16_t ip_type, const std::uint8_t* value, std::size_t length) {
        Endpoint* into = (ip_type == CTA_IP_V4_SRC || ip_type == CTA_IP_V6_SRC) ? &tuple.source : &tuple.destination;
        if ((ip_type == CTA_IP_V4_SRC || ip_type == CTA_IP_V4_DST) && length == 4) {
          into->family = AF_INET;
          std::memcpy(into->address.data(), value, 4);
        } else if ((ip_type == CTA_IP_V6_SRC || ip_type == CTA_IP_V6_DST) && length == 16) {
          into->family = AF_INET6;
          std::memcpy(into->address.data(), value, 16);
        }
      });
    } else if (type == CTA_TUPLE_PROTO) {
      ForEachAttribute(payload, n, [&](std::uint16_t proto_type, const std::uint8_t* value, std::size_t length) {
        std::uint16_t port;
        if (proto_type == CTA_PROTO_NUM && length >= 1) {
          tcp = value[0] == IPPROTO_TCP;
        } else if ((proto_type == CTA_PROTO_SRC_PORT || proto_type == CTA_PROTO_DST_PORT) && length == 2) {
          std::memcpy(&port, value, 2);
          (proto_type == CTA_PROTO_SRC_PORT ? tuple.source : tuple.destination).port = ntohs(port);
          have_ports = true;
        }
      });
    }
  });
  if (!ok || !tcp || !have_ports || tuple.source.empty() || tuple.source.family != tuple.destination.family) {
    return std::nullopt;
  }
  return tuple;
}

// One ctnetlink request about the TCP entry whose `side` is `tuple`.
std::vector<std::uint8_t> TupleRequest(std::uint16_t type, std::uint16_t flags, std::uint16_t side,
                                       const ConntrackTuple& tuple, std::uint32_t sequence) {
  std::vector<std::uint8_t> message;
  // Room for the whole question up front: the attributes then append in place.
  message.reserve(256);
  message.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), 0);
  nfgenmsg family{};
  family.nfgen_family = static_cast<std::uint8_t>(tuple.source.family);
  family.version = NFNETLINK_V0;
  std::memcpy(message.data() + NLMSG_HDRLEN, &family, sizeof family);
  AttributeWriter writer(message);
  const std::size_t nest = writer.Begin(side);
  const std::size_t ip = writer.Begin(CTA_TUPLE_IP);
  if (tuple.source.is_v4()) {
    writer.Append(CTA_IP_V4_SRC, tuple.source.address.data(), 4);
    writer.Append(CTA_IP_V4_DST, tuple.destination.address.data(), 4);
  } else {
    writer.Append(CTA_IP_V6_SRC, tuple.source.address.data(), 16);
    writer.Append(CTA_IP_V6_DST, tuple.destination.address.data(), 16);
  }
  writer.End(ip);
  const std::size_t proto = writer.Begin(CTA_TUPLE_PROTO);
  const std::uint8_t tcp = IPPROTO_TCP;
  const std::uint16_t source_port = htons(tuple.source.port);
  const std::uint16_t destination_port = htons(tuple.destination.port);
  writer.Append(CTA_PROTO_NUM, &tcp, 1);
  writer.Append(CTA_PROTO_SRC_PORT, &source_port, 2);
  writer.Append(CTA_PROTO_DST_PORT, &destination_port, 2);
  writer.End(proto);
  writer.End(nest);

  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(message.size());
  header.nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | type);
  header.nlmsg_flags = flags;
  header.nlmsg_seq = sequence;
  std::memcpy(message.data(), &header, sizeof header);
  return message;
}

bool SendToKernel(int sock, const std::vector<std::uint8_t>& message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendto(sock, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
}

UniqueFd OpenCtnetlink() {
  UniqueFd sock(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (sock.Get() < 0) return sock;
  // The kernel answers at once; the timeout only guards against one that
  // never does.
  timeval timeout{1, 0};
  setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return sock;
}

std::optional<ConntrackTuple> AskCtnetlink(const Endpoint& reply_source, const Endpoint& reply_destination) {
  const UniqueFd sock = OpenCtnetlink();
  if (sock.Get() < 0) return std::nullopt;
  if (!SendToKernel(sock.Get(), TupleRequest(IPCTNL_MSG_CT_GET, NLM_F_REQUEST, CTA_TUPLE_REPLY,
                                             ConntrackTuple{reply_source, reply_destination}, 1))) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::uint8_t buffer[8192];
  const ssize_t n = recv(sock.Get(), buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  return ParseConntrackMessage(buffer, static_cast<std::size_t>(n));
}

// The error number of the kernel's answer to request `sequence` (0: done),
// read from `sock`; answers to earlier requests that timed out are skipped.
// None when no answer came.
std::optional<int> ReadAck(int sock, std::uint32_t sequence) {
  alignas(nlmsghdr) std::uint8_t buffer[512];
  for (;;) {
    const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr))) return std::nullopt;
    nlmsghdr header;
    std::memcpy(&header, buffer, sizeof header);
    if (header.nlmsg_type != NLMSG_ERROR || header.nlmsg_seq != sequence) continue;
    nlmsgerr answer;
    std::memcpy(&answer, buffer + NLMSG_HDRLEN, sizeof answer);
    return -answer.error;
  }
}

std::optional<Endpoint> FieldEndpoint(const std::string& address, const std::string& port) {
  if (address.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xffff) return std::nullopt;
  Endpoint endpoint;
  if (inet_pton(AF_INET, address.c_str(), endpoint.address.data()) == 1) {
    endpoint.family = AF_INET;
  } else if (inet_pton(AF_INET6, address.c_str(), endpoint.address.data()) == 1) {
    endpoint.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  endpoint.port = static_cast<std::uint16_t>(value);
  return endpoint;
}

// Both tuples of one table line; none unless it is a well-formed TCP line.
std::optional<std::pair<ConntrackTuple, ConntrackTuple>> ParseTableLine(std::string_view line) {
  std::vector<std::string> src, dst, sport, dport;
  bool tcp = false;
  std::size_t field = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ') ++end;
    if (end == at) break;
    const std::string_view word = line.substr(at, end - at);
    if (field == 2) tcp = word == "tcp";
    const std::size_t equals = word.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view key = word.substr(0, equals);
      const std::string value(word.substr(equals + 1));
      if (key == "src") src.push_back(value);
      if (key == "dst") dst.push_back(value);
      if (key == "sport") sport.push_back(value);
      if (key == "dport") dport.push_back(value);
    }
    ++field;
    at = end;
  }
  if (!tcp || src.size() < 2 || dst.size() < 2 || sport.size() < 2 || dport.size() < 2) return std::nullopt;
  std::pair<ConntrackTuple, ConntrackTuple> tuples;
  for (int i = 0; i < 2; ++i) {
    ConntrackTuple& t = i == 0 ? tuples.first : tuples.second;
    const auto source = FieldEndpoint(src[i], sport[i]);
    const auto destination = FieldEndpoint(dst[i], dport[i]);
    if (!source || !destination || source->family != destination->family) return std::nullopt;
    t.source = *source;
    t.destination = *destination;
  }
  return tuples;
}

}  // namespace

std::optional<ConntrackTuple> ParseConntrackMessage(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (size < NLMSG_HDRLEN) return std::nullopt;
  nlmsghdr header;
  std::memcpy(&header, bytes, sizeof header);
  if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size) return std::nullopt;
  if ((header.nlmsg_type >> 8) != NFNL_SUBSYS_CTNETLINK) return std::nullopt;
  const std::size_t attributes = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  if (header.nlmsg_len < attributes) return std::nullopt;
  std::optional<ConntrackTuple> original;
  ForEachAttribute(bytes + attributes, header.nlmsg_len - attributes,
                   [&](std::uint16_t type, const std::uint8_t* payload, std::size_t n) {
                     if (type == CTA_TUPLE_ORIG && !original) original = ParseTuple(payload, n);
                   });
  return original;
}

std::optional<ConntrackTuple> FindOriginalInConntrackTable(std::string_view table, const Endpoint& reply_source,
                                                           const Endpoint& reply_destination) {
  const ConntrackTuple wanted{reply_source, reply_destination};
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    const auto tuples = ParseTableLine(line);
    if (tuples && tuples->second == wanted) return tuples->first;
  }
  return std::nullopt;
}

std::optional<ConntrackTuple> OriginalTupleByReply(const Endpoint& reply_source, const Endpoint& reply_destination,
                                                   const std::filesystem::path& proc_root) {
  if (reply_source.family != reply_destination.family || (!reply_source.is_v4() && !reply_source.is_v6())) {
    return std::nullopt;
  }
  if (auto tuple = AskCtnetlink(reply_source, reply_destination)) return tuple;
  std::ifstream in(proc_root / "net" / "nf_conntrack", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return FindOriginalInConntrackTable(content.str(), reply_source, reply_destination);
}

bool ForgetTrackedConnection(const ConntrackTuple& tuple, TupleSide side) {
  if (tuple.source.family != tuple.destination.family || (!tuple.source.is_v4() && !tuple.source.is_v6())) {
    return false;
  }
  // One socket per thread, kept: a reset costs the request and its answer.
  thread_local UniqueFd sock;
  thread_local std::uint32_t sequence = 0;
  if (!sock.Valid()) sock = OpenCtnetlink();
  if (!sock.Valid()) return false;
  ++sequence;
  const auto message = TupleRequest(IPCTNL_MSG_CT_DELETE, NLM_F_REQUEST | NLM_F_ACK,
                                    side == TupleSide::kReply ? CTA_TUPLE_REPLY : CTA_TUPLE_ORIG, tuple, sequence);
  if (!SendToKernel(sock.Get(), message)) {
    sock.Reset();
    return false;
  }
  const std::optional<int> error = ReadAck(sock.Get(), sequence);
  return error && (*error == 0 || *error == ENOENT);
}

}  // namespace platform::netfilter
