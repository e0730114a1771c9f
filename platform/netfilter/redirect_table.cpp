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
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_session == nullptr) {
    std::string open_error;
    m_session = NfTablesSocket::Open(&open_error);
    if (m_session == nullptr) {
      SetError(error, open_error);
      return false;
    }
  }
  if (m_installed && table_name_ != rules.table_name) {
    m_session->Commit(BuildRemoveBatch(table_name_, m_owned));
    m_installed = false;
    m_owned = false;
  }
  if (!m_installed) {
    std::string companion_error;
    if (!m_session->Commit(BuildNatCompanionBatch(rules.table_name), &companion_error)) {
      SetError(error, "nftables: " + companion_error);
      return false;
    }
  }
  const bool replacing_owned = m_installed && m_owned;
  std::string owned_error;
  bool owned = m_session->Commit(BuildRedirectBatch(rules, /*owned=*/true, replacing_owned), &owned_error);
  if (!owned && !replacing_owned) {
    // Kernels before 5.12 know no owned tables. A table that another live
    // process owns fails the same way and is refused again here.
    if (!m_session->Commit(BuildRedirectBatch(rules, /*owned=*/false, false))) {
      SetError(error, "nftables: " + owned_error);
      return false;
    }
  } else if (!owned) {
    SetError(error, "nftables: " + owned_error);
    return false;
  }
  table_name_ = rules.table_name;
  m_installed = true;
  m_owned = owned;
  return true;
}

bool RedirectTable::Remove(std::string* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_installed) return true;
  std::string remove_error;
  // Someone may have deleted the table already; that is as good.
  if (!m_session->Commit(BuildRemoveBatch(table_name_, m_owned), &remove_error) && m_session->HasTable(table_name_)) {
    SetError(error, "nftables: " + remove_error);
    return false;
  }
  m_installed = false;
  m_owned = false;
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
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_installed;
}

bool RedirectTable::owned() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_owned;
}

}  // namespace platform::netfilter
