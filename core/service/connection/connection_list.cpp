#include "core/service/connection/connection_list.h"

#include <algorithm>

namespace core::service {

// Records that leave the list are collected and let go only after the lock
// is released: their last reference may free a large POST body.

ConnectionRecordPtr CConnectionList::AddRecord(std::uint64_t id, std::wstring_view sid, std::wstring_view address,
                                               std::uint16_t port, std::wstring_view app, std::uint64_t processId,
                                               bool isSSL, CFilter* filter) {
  ConnectionRecordPtr record = CreateConnectionRecord(id, sid, address, port, app, processId, isSSL, filter);
  std::lock_guard guard(lock_);
  RemoveById(id);
  records_.push_back(record);
  return record;
}

ConnectionRecordPtr CConnectionList::FindById(std::uint64_t id) const {
  if (id == 0) return nullptr;
  std::lock_guard guard(lock_);
  for (const ConnectionRecordPtr& record : records_) {
    if (record->m_id == id) return record;
  }
  return nullptr;
}

void CConnectionList::EraseLocked(const CConnectionRecord* record, std::vector<ConnectionRecordPtr>& gone) {
  auto keep = std::stable_partition(records_.begin(), records_.end(),
                                    [record](const ConnectionRecordPtr& entry) { return entry.get() != record; });
  std::move(keep, records_.end(), std::back_inserter(gone));
  records_.erase(keep, records_.end());
}

bool CConnectionList::RemoveById(std::uint64_t id) {
  if (id == 0) return false;
  std::vector<ConnectionRecordPtr> gone;
  std::lock_guard guard(lock_);
  auto it = std::find_if(records_.begin(), records_.end(),
                         [id](const ConnectionRecordPtr& entry) { return entry->m_id == id; });
  if (it == records_.end()) return false;
  EraseLocked(it->get(), gone);
  return true;
}

bool CConnectionList::RemoveRecord(const ConnectionRecordPtr& record) {
  if (!record) return false;
  std::vector<ConnectionRecordPtr> gone;
  std::lock_guard guard(lock_);
  EraseLocked(record.get(), gone);
  return true;
}

void CConnectionList::RemoveAll() {
  std::vector<ConnectionRecordPtr> gone;
  std::lock_guard guard(lock_);
  gone.swap(records_);
}

void CConnectionList::RemoveWhitelisted() {
  std::vector<ConnectionRecordPtr> gone;
  std::lock_guard guard(lock_);
  auto keep = std::stable_partition(records_.begin(), records_.end(), [](const ConnectionRecordPtr& entry) {
    return entry->m_action.load() != NetAction_Whitelist;
  });
  std::move(keep, records_.end(), std::back_inserter(gone));
  records_.erase(keep, records_.end());
}

void CConnectionList::TerminateBySid(std::wstring_view sid) {
  std::lock_guard guard(lock_);
  for (const ConnectionRecordPtr& record : records_) {
    if (record->m_sid == sid) record->m_action = NetAction_Terminate;
  }
}

void CConnectionList::TerminateByProcessId(std::uint64_t processId) {
  // 0 is no process but "unknown": it would end every connection whose
  // process the engine could not tell.
  if (processId == 0) return;
  std::lock_guard guard(lock_);
  for (const ConnectionRecordPtr& record : records_) {
    if (record->m_processId == processId) record->m_action = NetAction_Terminate;
  }
}

bool CConnectionList::SetActionById(std::uint64_t id, std::int32_t action) {
  std::lock_guard guard(lock_);
  ConnectionRecordPtr record = FindById(id);
  if (!record) return false;
  record->m_action = action;
  return true;
}

std::size_t CConnectionList::Count() const {
  std::lock_guard guard(lock_);
  return records_.size();
}

std::vector<ConnectionRecordPtr> CConnectionList::Snapshot() const {
  std::lock_guard guard(lock_);
  return records_;
}

}  // namespace core::service
