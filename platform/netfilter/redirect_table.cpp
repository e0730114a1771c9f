#include "platform/netfilter/redirect_table.h"

#include "platform/netfilter/redirect_batch.h"

namespace platform::netfilter {
namespace {
void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}
}  // namespace

RedirectTable::~RedirectTable() { Remove(); }

bool RedirectTable::Install(const RedirectRules& rules, std::string* error) {
  const std::string invalid = ValidateRedirectRules(rules);
  if (!invalid.empty()) {
    SetError(error, invalid);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (session_ == nullptr) {
    std::string open_error;
    session_ = NfTablesSocket::Open(&open_error);
    if (session_ == nullptr) {
      SetError(error, open_error);
      return false;
    }
  }
  if (installed_ && table_name_ != rules.table_name) {
    session_->Commit(BuildRemoveBatch(table_name_, owned_));
    installed_ = false;
    owned_ = false;
  }
  if (!installed_) {
    std::string companion_error;
    if (!session_->Commit(BuildNatCompanionBatch(rules.table_name), &companion_error)) {
      SetError(error, "nftables: " + companion_error);
      return false;
    }
  }
  const bool replacing_owned = installed_ && owned_;
  std::string owned_error;
  bool owned = session_->Commit(BuildRedirectBatch(rules, /*owned=*/true, replacing_owned), &owned_error);
  if (!owned && !replacing_owned) {
    // Kernels before 5.12 know no owned tables. A table that another live
    // process owns fails the same way and is refused again here.
    if (!session_->Commit(BuildRedirectBatch(rules, /*owned=*/false, false))) {
      SetError(error, "nftables: " + owned_error);
      return false;
    }
  } else if (!owned) {
    SetError(error, "nftables: " + owned_error);
    return false;
  }
  table_name_ = rules.table_name;
  installed_ = true;
  owned_ = owned;
  return true;
}

bool RedirectTable::Remove(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!installed_) return true;
  std::string remove_error;
  // Someone may have deleted the table already; that is as good.
  if (!session_->Commit(BuildRemoveBatch(table_name_, owned_), &remove_error) && session_->HasTable(table_name_)) {
    SetError(error, "nftables: " + remove_error);
    return false;
  }
  installed_ = false;
  owned_ = false;
  return true;
}

bool RedirectTable::RemoveStale(const std::string& name, std::string* error) {
  RedirectRules check;
  check.table_name = name;
  check.relay_port = 1;
  const std::string invalid = ValidateRedirectRules(check);
  if (!invalid.empty()) {
    SetError(error, invalid);
    return false;
  }
  std::string open_error;
  auto session = NfTablesSocket::Open(&open_error);
  if (session == nullptr) {
    SetError(error, open_error);
    return false;
  }
  std::string remove_error;
  if (!session->Commit(BuildRemoveBatch(name), &remove_error)) {
    SetError(error, "nftables: " + remove_error);
    return false;
  }
  return true;
}

bool RedirectTable::installed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installed_;
}

bool RedirectTable::owned() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owned_;
}

}  // namespace platform::netfilter
