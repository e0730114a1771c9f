#include "platform/netfilter/redirect_table.h"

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
    session_ = NftSession::Open(&open_error);
    if (session_ == nullptr) {
      SetError(error, open_error);
      return false;
    }
  }
  if (installed_ && table_name_ != rules.table_name) {
    session_->Run(BuildRemoveScript(table_name_, owned_));
    installed_ = false;
    owned_ = false;
  }
  if (!installed_) {
    const NftResult companion = session_->Run(BuildNatCompanionScript(rules.table_name));
    if (!companion.ok) {
      SetError(error, "nft: " + companion.error);
      return false;
    }
  }
  const bool replacing_owned = installed_ && owned_;
  NftResult result = session_->Run(BuildRedirectScript(rules, /*owned=*/true, replacing_owned));
  bool owned = true;
  if (!result.ok && !replacing_owned) {
    // Kernels before 5.12 know no owned tables. A table that another live
    // process owns fails the same way and is refused again here.
    NftResult plain = session_->Run(BuildRedirectScript(rules, /*owned=*/false, false));
    if (!plain.ok) {
      SetError(error, "nft: " + result.error);
      return false;
    }
    owned = false;
  } else if (!result.ok) {
    SetError(error, "nft: " + result.error);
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
  const NftResult result = session_->Run(BuildRemoveScript(table_name_, owned_));
  // Someone may have deleted the table already; that is as good.
  if (!result.ok && session_->HasTable(table_name_)) {
    SetError(error, "nft: " + result.error);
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
  auto session = NftSession::Open(&open_error);
  if (session == nullptr) {
    SetError(error, open_error);
    return false;
  }
  const NftResult result = session->Run(BuildRemoveScript(name));
  if (!result.ok) {
    SetError(error, "nft: " + result.error);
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
