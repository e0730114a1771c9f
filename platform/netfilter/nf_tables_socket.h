// A netlink socket to the kernel's nf_tables that commits transactions and
// stays open for as long as it lives.
//
// Keeping the socket is the point: a table made with the owner flag belongs
// to this socket, and the kernel deletes it when the socket closes, which the
// end of the process does however it ends (SIGKILL included). The socket is
// close-on-exec, so programs that the process starts do not keep it alive.
//
// Thread-safe: requests run one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/unique_fd.h"
#include "platform/netfilter/nf_tables_messages.h"

namespace platform::netfilter {

class NfTablesSocket {
 public:
  // Null with `error` set when no netlink socket can be opened.
  static std::unique_ptr<NfTablesSocket> Open(std::string* error = nullptr);
  ~NfTablesSocket();
  NfTablesSocket(const NfTablesSocket&) = delete;
  NfTablesSocket& operator=(const NfTablesSocket&) = delete;

  // Sends `batch` (begun with BeginBatch, ended with EndBatch, every message
  // asking for an acknowledgement) as one transaction: all of it takes effect
  // or none. False with `error` set to the kernel's first complaint.
  bool Commit(const NfTablesMessages& batch, std::string* error = nullptr);

  // True when the table `inet <name>` exists (made by anyone).
  bool HasTable(const std::string& name);

 private:
  explicit NfTablesSocket(UniqueFd fd) : m_fd(std::move(fd)) {}
  // Reads the kernel's answers to the messages just sent. Returns 0 when
  // every answer up to `lastSequence` came and none was an error, else the
  // first error (a negative errno value); `sawTable` is set when one answer
  // was a table.
  int ReadAnswers(std::uint32_t lastSequence, bool* sawTable);

  std::mutex m_mutex;
  UniqueFd m_fd;
};

}  // namespace platform::netfilter
