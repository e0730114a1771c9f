#include "platform/netfilter/redirect_rules.h"

#include <algorithm>
#include <set>

namespace platform::netfilter {
namespace {

bool IsValidTableName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// "1000-60000" or "{ 1001, 1005 }".
std::string UidMatch(const RedirectRules& rules) {
  if (rules.uids.empty()) {
    return std::to_string(rules.ordinary_users.min) + "-" + std::to_string(rules.ordinary_users.max);
  }
  const std::set<std::uint32_t> unique(rules.uids.begin(), rules.uids.end());
  std::string text = "{ ";
  bool first = true;
  for (std::uint32_t uid : unique) {
    if (!first) text += ", ";
    text += std::to_string(uid);
    first = false;
  }
  return text + " }";
}

std::string Hex(std::uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const unsigned digit = (value >> shift) & 0xf;
    if (digit != 0 || started || shift == 0) {
      text += kDigits[digit];
      started = true;
    }
  }
  return text;
}

}  // namespace

std::string ValidateRedirectRules(const RedirectRules& rules) {
  if (!IsValidTableName(rules.table_name)) return "invalid table name \"" + rules.table_name + "\"";
  if (rules.relay_port == 0) return "no relay port";
  if (rules.bypass_mark == 0) return "the bypass mark must not be 0";
  if (rules.ordinary_users.min == 0 || rules.ordinary_users.max < rules.ordinary_users.min) {
    return "invalid range of ordinary uids";
  }
  for (std::uint32_t uid : rules.uids) {
    if (!rules.ordinary_users.Contains(uid)) {
      return "uid " + std::to_string(uid) + " is not an ordinary user's (" +
             std::to_string(rules.ordinary_users.min) + "-" + std::to_string(rules.ordinary_users.max) + ")";
    }
  }
  return {};
}

std::string BuildRedirectScript(const RedirectRules& rules, bool owned, bool replacing_owned) {
  const std::string table = "inet " + rules.table_name;
  const std::string port = std::to_string(rules.relay_port);
  const std::string users = UidMatch(rules);
  // Declaring the table before deleting it makes the delete succeed whether
  // or not a stale table is there; both run in the same transaction as the
  // new table, so there is no moment without rules or with two sets.
  std::string s;
  s += "add table " + table + (replacing_owned ? " { flags owner; }\n" : "\n");
  s += "delete table " + table + "\n";
  s += "table " + table + " {\n";
  if (owned) s += "  flags owner\n";
  s += "  chain output {\n";
  s += "    type nat hook output priority -100; policy accept;\n";
  s += "    meta mark " + Hex(rules.bypass_mark) + " return\n";
  s += "    meta l4proto != tcp return\n";
  s += "    ip daddr 127.0.0.0/8 return\n";
  s += "    ip6 daddr ::1 return\n";
  s += "    meta skuid " + users + " meta nfproto ipv4 meta l4proto tcp redirect to :" + port + "\n";
  if (rules.redirect_ipv6) {
    s += "    meta skuid " + users + " meta nfproto ipv6 meta l4proto tcp redirect to :" + port + "\n";
  }
  s += "  }\n";
  s += "}\n";
  return s;
}

std::string BuildNatCompanionScript(const std::string& table_name) {
  const std::string table = "inet " + table_name + "_nat";
  // The ct match holds connection tracking in place and the nat chain the
  // address translation; the rule itself never changes a verdict (a nat
  // chain sees only a connection's first packet, never an invalid one).
  std::string s;
  s += "add table " + table + "\n";
  s += "delete table " + table + "\n";
  s += "table " + table + " {\n";
  s += "  chain keep {\n";
  s += "    type nat hook input priority 100; policy accept;\n";
  s += "    ct state invalid return\n";
  s += "  }\n";
  s += "}\n";
  return s;
}

std::string BuildRemoveScript(const std::string& table_name, bool owned) {
  const std::string table = "inet " + table_name;
  if (owned) return "delete table " + table + "\n";
  return "add table " + table + "\ndelete table " + table + "\n";
}

}  // namespace platform::netfilter
