#include "core/service/connection/connection_list.h"

#include <algorithm>
#include <iterator>

namespace core::service {

// Records that leave the list are collected and let go only after the lock
// is released: their last reference may free a large POST body.

ConnectionRecordPtr CConnectionList::AddRecord(std::uint64_t id, std::wstring_view sid, std::wstring_view address,
                                               std::uint16_t port, std::wstring_view app, std::uint64_t processId,
                                               bool isSSL, CFilter* filter) {
  ConnectionRecordPtr record = CreateConnectionRecord(id, sid, address, port, app, processId, isSSL, filter);
  std::vector<ConnectionRecordPtr> gone;
  std::lock_guard guard(m_lock);
  if (id != 0) {
    if (Records::iterator* listed = FindLocked(id)) EraseLocked(*listed, gone);
  }
  const auto entry = m_records.insert(m_records.end(), record);
  if (id != 0) {
    IndexShard& shard = ShardOf(id);
    std::lock_guard indexGuard(shard.lock);
    shard.byId.emplace(id, entry);
  }
  return record;
}

ConnectionRecordPtr CConnectionList::FindById(std::uint64_t id) const {
  if (id == 0) return nullptr;
  // The entry's record cannot leave the list while the shard's lock is
  // held: the index entry goes first, under this lock.
  const IndexShard& shard = ShardOf(id);
  std::lock_guard guard(shard.lock);
  const auto it = shard.byId.find(id);
  return it == shard.byId.end() ? nullptr : *it->second;
}

CConnectionList::Records::iterator* CConnectionList::FindLocked(std::uint64_t id) {
  // Only holders of m_lock change the index: reading it needs no shard lock.
  IndexShard& shard = ShardOf(id);
  const auto it = shard.byId.find(id);
  return it == shard.byId.end() ? nullptr : &it->second;
}

void CConnectionList::EraseLocked(Records::iterator entry, std::vector<ConnectionRecordPtr>& gone) {
  const std::uint64_t id = (*entry)->m_id;
  if (id != 0) {
    IndexShard& shard = ShardOf(id);
    std::lock_guard indexGuard(shard.lock);
    if (auto it = shard.byId.find(id); it != shard.byId.end() && it->second == entry) shard.byId.erase(it);
  }
  gone.push_back(std::move(*entry));
  m_records.erase(entry);
}

template <typename Drop>
void CConnectionList::EraseIfLocked(Drop drop, std::vector<ConnectionRecordPtr>& gone) {
  for (auto it = m_records.begin(); it != m_records.end();) {
    const auto here = it++;
    if (drop(**here)) EraseLocked(here, gone);
  }
}

bool CConnectionList::RemoveById(std::uint64_t id) {
  if (id == 0) return false;
  std::vector<ConnectionRecordPtr> gone;
  std::lock_guard guard(m_lock);
  Records::iterator* listed = FindLocked(id);
  if (listed == nullptr) return false;
  EraseLocked(*listed, gone);
  return true;
}

bool CConnectionList::RemoveRecord(const ConnectionRecordPtr& record) {
  if (!record) return false;
  std::vector<ConnectionRecordPtr> gone;
  std::lock_guard guard(m_lock);
  if (record->m_id != 0) {
    // Listed at most once, and then under its id.
    if (Records::iterator* listed = FindLocked(record->m_id); listed != nullptr && **listed == record) {
      EraseLocked(*listed, gone);
    }
    return true;
  }
  const CConnectionRecord* target = record.get();
  EraseIfLocked([target](const CConnectionRecord& entry) { return &entry == target; }, gone);
  return true;
}

void CConnectionList::RemoveAll() {
  Records gone;
  std::lock_guard guard(m_lock);
  for (IndexShard& shard : m_index) {
    std::lock_guard indexGuard(shard.lock);
    shard.byId.clear();
  }
  gone.swap(m_records);
}

void CConnectionList::RemoveWhitelisted() {
  std::vector<ConnectionRecordPtr> gone;
  std::lock_guard guard(m_lock);
  EraseIfLocked([](const CConnectionRecord& entry) { return entry.m_action.load() == NetAction_Whitelist; }, gone);
}

void CConnectionList::TerminateBySid(std::wstring_view sid) {
  std::lock_guard guard(m_lock);
  for (const ConnectionRecordPtr& record : m_records) {
    if (record->m_sid == sid) record->m_action = NetAction_Terminate;
  }
}

void CConnectionList::TerminateByProcessId(std::uint64_t processId) {
  // 0 is no process but "unknown": it would end every connection whose
  // process the engine could not tell.
  if (processId == 0) return;
  std::lock_guard guard(m_lock);
  for (const ConnectionRecordPtr& record : m_records) {
    if (record->m_processId == processId) record->m_action = NetAction_Terminate;
  }
}

bool CConnectionList::SetActionById(std::uint64_t id, std::int32_t action) {
  std::lock_guard guard(m_lock);
  ConnectionRecordPtr record = FindById(id);
  if (!record) return false;
  record->m_action = action;
  return true;
}

std::size_t CConnectionList::Count() const {
  std::lock_guard guard(m_lock);
  return m_records.size();
}

std::vector<ConnectionRecordPtr> CConnectionList::Snapshot() const {
  std::lock_guard guard(m_lock);
  return {m_records.begin(), m_records.end()};
}

}  // namespace core::service
