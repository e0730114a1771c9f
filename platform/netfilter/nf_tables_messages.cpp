#include "platform/netfilter/nf_tables_messages.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <cstring>

namespace platform::netfilter {
namespace {

template <typename T>
void Store(std::vector<std::uint8_t>& bytes, std::size_t at, const T& value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

void PadToFour(std::vector<std::uint8_t>& bytes) { bytes.resize(NLMSG_ALIGN(bytes.size()), 0); }

}  // namespace

void NfTablesMessages::StartMessage(std::uint16_t netlinkType, std::uint8_t family, std::uint16_t resourceId,
                                    std::uint16_t flags) {
  End();
  m_messageStart = m_bytes.size();
  nlmsghdr header{};
  header.nlmsg_type = netlinkType;
  header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  header.nlmsg_seq = ++m_sequence;
  nfgenmsg general{};
  general.nfgen_family = family;
  general.version = NFNETLINK_V0;
  general.res_id = htons(resourceId);
  m_bytes.resize(m_messageStart + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof general), 0);
  Store(m_bytes, m_messageStart, header);
  Store(m_bytes, m_messageStart + NLMSG_HDRLEN, general);
  m_open = true;
}

void NfTablesMessages::End() {
  if (!m_open) return;
  const std::uint32_t length = static_cast<std::uint32_t>(m_bytes.size() - m_messageStart);
  Store(m_bytes, m_messageStart + offsetof(nlmsghdr, nlmsg_len), length);
  m_open = false;
}

void NfTablesMessages::Begin(std::uint16_t type, std::uint8_t family, std::uint16_t flags) {
  StartMessage(static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type), family, 0, flags);
}

void NfTablesMessages::BeginBatch() {
  StartMessage(NFNL_MSG_BATCH_BEGIN, 0 /* AF_UNSPEC */, NFNL_SUBSYS_NFTABLES, 0);
}

void NfTablesMessages::EndBatch() {
  StartMessage(NFNL_MSG_BATCH_END, 0, NFNL_SUBSYS_NFTABLES, 0);
  End();
}

void NfTablesMessages::PutBytes(std::uint16_t type, const void* data, std::size_t size) {
  const std::size_t at = m_bytes.size();
  nlattr attribute{};
  attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
  attribute.nla_type = type;
  m_bytes.resize(at + NLA_HDRLEN + size, 0);
  Store(m_bytes, at, attribute);
  if (size != 0) std::memcpy(m_bytes.data() + at + NLA_HDRLEN, data, size);
  PadToFour(m_bytes);
}

void NfTablesMessages::PutString(std::uint16_t type, std::string_view text) {
  std::vector<char> withNul(text.begin(), text.end());
  withNul.push_back('\0');
  PutBytes(type, withNul.data(), withNul.size());
}

void NfTablesMessages::PutU32(std::uint16_t type, std::uint32_t value) {
  const std::uint32_t wire = htonl(value);
  PutBytes(type, &wire, sizeof wire);
}

std::size_t NfTablesMessages::BeginNest(std::uint16_t type) {
  const std::size_t at = m_bytes.size();
  PutBytes(static_cast<std::uint16_t>(type | NLA_F_NESTED), nullptr, 0);
  return at;
}

void NfTablesMessages::EndNest(std::size_t nest) {
  const std::uint16_t length = static_cast<std::uint16_t>(m_bytes.size() - nest);
  Store(m_bytes, nest + offsetof(nlattr, nla_len), length);
}

}  // namespace platform::netfilter
