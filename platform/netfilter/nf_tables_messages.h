// nf_tables netlink messages written by hand: a buffer of consecutive
// messages with their attributes, nested ones included, in the kernel's
// layout (attribute values big-endian unless the expression defines them
// otherwise, each padded to four bytes).
//
// Building the few messages of our redirect table here, rather than through
// libnftables, keeps nft's parser, its cache and the libraries they pull in
// (gmp, jansson, xtables) out of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::netfilter {

class NfTablesMessages {
 public:
  // Starts a message of nf_tables' subsystem: `type` is an NFT_MSG_* value,
  // `family` an NFPROTO_* value, `flags` the NLM_F_* flags besides
  // NLM_F_REQUEST. The previous message, if any, is finished.
  void Begin(std::uint16_t type, std::uint8_t family, std::uint16_t flags);
  // The transaction's begin and end markers (NFNL_MSG_BATCH_*).
  void BeginBatch();
  void EndBatch();
  // Finishes the message begun last (EndBatch does this by itself).
  void End();

  void PutString(std::uint16_t type, std::string_view text);  // with its NUL
  void PutU32(std::uint16_t type, std::uint32_t value);       // big-endian
  void PutBytes(std::uint16_t type, const void* data, std::size_t size);
  // Opens a nested attribute; everything put until EndNest goes inside it.
  std::size_t BeginNest(std::uint16_t type);
  void EndNest(std::size_t nest);

  // The messages so far; each carries its sequence number (1, 2, ...).
  const std::vector<std::uint8_t>& bytes() const { return m_bytes; }
  std::uint32_t lastSequence() const { return m_sequence; }

 private:
  void StartMessage(std::uint16_t netlinkType, std::uint8_t family, std::uint16_t resourceId, std::uint16_t flags);

  std::vector<std::uint8_t> m_bytes;
  std::size_t m_messageStart = 0;
  bool m_open = false;
  std::uint32_t m_sequence = 0;
};

}  // namespace platform::netfilter
