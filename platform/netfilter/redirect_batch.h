// The redirect table and its nat companion as nf_tables transactions: the
// same rules as the nft scripts of redirect_rules.h describe, written as the
// netlink messages that nft itself sends for those scripts, so that
// `nft list table` shows them alike.
#pragma once

#include <string>

#include "platform/netfilter/nf_tables_messages.h"
#include "platform/netfilter/redirect_rules.h"

namespace platform::netfilter {

// Replaces any table of the same name by the rules, in one transaction (see
// BuildRedirectScript for `owned` and `replacing_owned`). Call only with
// rules that validate.
NfTablesMessages BuildRedirectBatch(const RedirectRules& rules, bool owned, bool replacing_owned = false);

// Installs the companion table "<table_name>_nat" (see BuildNatCompanionScript).
NfTablesMessages BuildNatCompanionBatch(const std::string& table_name);

// Deletes the table (see BuildRemoveScript).
NfTablesMessages BuildRemoveBatch(const std::string& table_name, bool owned = false);

}  // namespace platform::netfilter
