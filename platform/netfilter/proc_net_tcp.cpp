#include "platform/netfilter/proc_net_tcp.h"

#include <cstring>

namespace platform::netfilter {
namespace {

std::string_view NextField(std::string_view* rest) {
  std::size_t i = 0;
  while (i < rest->size() && ((*rest)[i] == ' ' || (*rest)[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < rest->size() && (*rest)[j] != ' ' && (*rest)[j] != '\t') ++j;
  const std::string_view field = rest->substr(i, j - i);
  rest->remove_prefix(j);
  return field;
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, unsigned base, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
  }
  return value;
}

// "0100007F:1F90". The kernel prints each 32-bit word of the address as the
// number the machine reads from its network-order bytes, so the bytes come
// back by storing each word in machine order.
std::optional<Endpoint> ParseAddress(std::string_view text, int family) {
  const std::size_t words = family == AF_INET6 ? 4 : 1;
  if (text.size() != words * 8 + 5 || text[words * 8] != ':') return std::nullopt;
  Endpoint e;
  e.family = family;
  for (std::size_t w = 0; w < words; ++w) {
    const auto word = ParseUnsigned(text.substr(w * 8, 8), 16, 8);
    if (!word) return std::nullopt;
    const std::uint32_t value = static_cast<std::uint32_t>(*word);
    std::memcpy(e.address.data() + w * 4, &value, 4);
  }
  const auto port = ParseUnsigned(text.substr(words * 8 + 1), 16, 4);
  if (!port) return std::nullopt;
  e.port = static_cast<std::uint16_t>(*port);
  return e;
}

}  // namespace

std::optional<ProcNetTcpRow> ParseProcNetTcpRow(std::string_view line, int family) {
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  std::string_view rest = line.substr(0, line.find('\n'));
  const std::string_view slot = NextField(&rest);
  if (slot.size() < 2 || slot.back() != ':' || !ParseUnsigned(slot.substr(0, slot.size() - 1), 10, 10)) {
    return std::nullopt;
  }
  ProcNetTcpRow row;
  const auto local = ParseAddress(NextField(&rest), family);
  const auto remote = ParseAddress(NextField(&rest), family);
  if (!local || !remote) return std::nullopt;
  row.local = *local;
  row.remote = *remote;
  NextField(&rest);  // st
  NextField(&rest);  // tx_queue:rx_queue
  NextField(&rest);  // tr:tm->when
  NextField(&rest);  // retrnsmt
  const auto uid = ParseUnsigned(NextField(&rest), 10, 10);
  NextField(&rest);  // timeout
  const auto inode = ParseUnsigned(NextField(&rest), 10, 19);
  if (!uid || *uid > 0xffffffffu || !inode) return std::nullopt;
  row.uid = static_cast<std::uint32_t>(*uid);
  row.inode = *inode;
  return row;
}

std::optional<ProcNetTcpRow> FindProcNetTcpRow(std::string_view table, int family, const Endpoint& local,
                                               const Endpoint& remote) {
  while (!table.empty()) {
    const auto eol = table.find('\n');
    const std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view{} : table.substr(eol + 1);
    const auto row = ParseProcNetTcpRow(line, family);
    if (row && row->local == local && row->remote == remote) return row;
  }
  return std::nullopt;
}

}  // namespace platform::netfilter
