// The nftables table that points filtered users' outbound TCP at the relay,
// for as long as this object (and the process) lives.
//
// Install() replaces a table of the same name left by an earlier run, in the
// same transaction that adds the new one. The table is made "owned" where the
// kernel supports it (Linux 5.12 on), so the kernel itself removes it when
// the process ends, a crash or SIGKILL included: users' traffic is never left
// pointed at a port that nobody serves. Remove() and the destructor remove it
// at an orderly stop; RemoveStale() clears a leftover when nothing is to be
// installed. Install() also keeps the table's empty nat companion (see
// BuildNatCompanionScript) in place for good, so the relay's resets reach
// the programs after the table is gone.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/netfilter/nf_tables_socket.h"
#include "platform/netfilter/redirect_rules.h"

namespace platform::netfilter {

class RedirectTable {
 public:
  RedirectTable() = default;
  ~RedirectTable();
  RedirectTable(const RedirectTable&) = delete;
  RedirectTable& operator=(const RedirectTable&) = delete;

  // Validates `rules` and installs them, replacing any table of that name
  // (ours of before, or a stale one). False with `error` set when the rules
  // are invalid, nftables is not available, or the table belongs to another
  // live process (another running relay).
  bool Install(const RedirectRules& rules, std::string* error = nullptr);

  // Deletes the installed table. True when no table is left.
  bool Remove(std::string* error = nullptr);

  // Deletes a table `name` that an earlier run left. False when one is there
  // and cannot be deleted (another live process owns it).
  static bool RemoveStale(const std::string& name, std::string* error = nullptr);

  bool installed() const;
  // True when the kernel will delete the table at the process's end.
  bool owned() const;

 private:
  mutable std::mutex m_mutex;
  std::unique_ptr<NfTablesSocket> m_session;
  std::string table_name_;
  bool m_installed = false;
  bool m_owned = false;
};

}  // namespace platform::netfilter
