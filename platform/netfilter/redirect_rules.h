// The nftables ruleset that sends the outbound TCP connections of filtered
// users to the local relay, in nft's own words: the scripts below are what an
// administrator would type, and redirect_batch.h writes the same rules as
// netlink messages. Only numbers and a checked table name go into them, so
// no configured value can add rules of its own.
//
// The table (family inet, so one chain sees IPv4 and IPv6) holds one nat
// output chain:
//   - packets of the relay's own upstream sockets, which carry `bypass_mark`,
//     pass untouched, so the relay never catches its own traffic (a relay
//     that runs as root marks none: `meta skuid` is the uid of a socket's
//     maker, whatever owner fchown gave it, and root is never filtered);
//   - connections to loopback (127.0.0.0/8, ::1) pass: they stay between
//     the machine's own programs, whose servers learn the real caller (the
//     relay's port among them, so a program that finds the port cannot make
//     the rule point it at itself);
//   - TCP of the filtered uids is redirected to the relay's port on
//     loopback; IPv6 only when the relay also listens on [::1].
// A nat chain sees only the first packet of each connection, so established
// connections are not affected when the table comes or goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/netfilter/login_defs.h"

namespace platform::netfilter {

struct RedirectRules {
  // Letters, digits and "_" only, at most 32 characters.
  std::string table_name = "kinshield";
  std::uint16_t relay_port = 0;
  bool redirect_ipv6 = false;
  // The SO_MARK of the relay's upstream sockets; never 0.
  std::uint32_t bypass_mark = 0x4b53;
  // Ordinary users' uids (login.defs); filtered uids must lie within.
  UidRange ordinary_users;
  // The filtered uids; empty means every uid of `ordinary_users`.
  std::vector<std::uint32_t> uids;
};

// Why a set of rules cannot be installed; "" when it can. Uids outside the
// ordinary range (root, system accounts) are refused rather than dropped, so
// a wrong configuration is seen instead of silently filtering less.
std::string ValidateRedirectRules(const RedirectRules& rules);

// The nft script that replaces any table of the same name by the rules, in
// one transaction. `owned` adds the table flag that makes the kernel delete
// the table when the netlink socket that made it closes, which happens when
// the process ends in any way. `replacing_owned` says the table there now is
// an owned one of this socket: the kernel refuses to touch a table with other
// flags than it has. Call only with rules that validate.
std::string BuildRedirectScript(const RedirectRules& rules, bool owned, bool replacing_owned = false);

// The nft script that installs the companion table of `table_name`
// ("<table_name>_nat"), neither owned nor ever deleted: one nat chain with a
// rule that matches nothing but uses connection tracking. The kernel tracks
// connections and translates their addresses back only while some rule
// needs it; without the companion, the resets that a stopping (or dying)
// relay sends after its redirect table went would reach the programs with
// the relay's address and be lost, leaving the programs waiting for data
// that never comes.
std::string BuildNatCompanionScript(const std::string& table_name);

// The nft script that deletes the table. `owned`: it is this socket's owned
// table, which exists; otherwise the script also does nothing when there is
// no such table.
std::string BuildRemoveScript(const std::string& table_name, bool owned = false);

}  // namespace platform::netfilter
