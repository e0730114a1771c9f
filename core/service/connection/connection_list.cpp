#include "core/service/connection/connection_list.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace core::service {
namespace {

// The records this thread found last, by id: a relay loop asks for each of
// its connections at every chunk, and the shards' locks and tables are
// shared by every loop. Weak references, so that a slot never keeps a
// record's text alive; a record answers from here only while it is still
// listed under the id in the list asked (CConnectionRecord::m_listedIn),
// which is what the locked look-up would find.
struct RecentRecord {
  std::uint64_t id = 0;
  std::weak_ptr<CConnectionRecord> record;
};
constexpr std::size_t kRecentSlots = 64;

RecentRecord& RecentSlot(std::uint64_t id) {
  thread_local std::array<RecentRecord, kRecentSlots> recent;
  return recent[(id * 0x9E3779B97F4A7C15ull) >> 58];
}

}  // namespace

// Records that leave the list are collected and let go only after the lock
// is released: their last reference may free a large POST body.

ConnectionRecordPtr CConnectionList::AddRecord(std::uint64_t id, std::wstring sid, std::wstring address,
                                               std::uint16_t port, std::wstring app, std::uint64_t processId,
                                               bool isSSL, CFilter* filter) {
  ConnectionRecordPtr record =
      CreateConnectionRecord(id, std::move(sid), std::move(address), port, std::move(app), processId, isSSL, filter);
  ConnectionRecordPtr gone;
  Shard& shard = ShardOf(id);
  std::lock_guard guard(shard.lock);
  Entry entry{m_added.fetch_add(1), record};
  if (id == 0) {
    shard.unnumbered.push_back(std::move(entry));
    return record;
  }
  MarkListed(*record);
  if (auto [it, added] = shard.byId.try_emplace(id, std::move(entry)); !added) {
    // The old record goes; the new one counts as added now.
    gone = std::exchange(it->second, std::move(entry)).record;
    MarkGone(gone);
  }
  return record;
}

ConnectionRecordPtr CConnectionList::FindById(std::uint64_t id) const {
  if (id == 0) return nullptr;
  RecentRecord& recent = RecentSlot(id);
  if (recent.id == id) {
    ConnectionRecordPtr record = recent.record.lock();
    if (record && record->m_listedIn.load() == this) return record;
  }
  ConnectionRecordPtr found;
  {
    const Shard& shard = ShardOf(id);
    std::lock_guard guard(shard.lock);
    const auto it = shard.byId.find(id);
    if (it == shard.byId.end()) return nullptr;
    found = it->second.record;
  }
  recent.id = id;
  recent.record = found;
  return found;
}

bool CConnectionList::RemoveById(std::uint64_t id) {
  if (id == 0) return false;
  ConnectionRecordPtr gone;
  Shard& shard = ShardOf(id);
  std::lock_guard guard(shard.lock);
  const auto it = shard.byId.find(id);
  if (it == shard.byId.end()) return false;
  gone = std::move(it->second.record);
  MarkGone(gone);
  shard.byId.erase(it);
  return true;
}

bool CConnectionList::RemoveRecord(const ConnectionRecordPtr& record) {
  if (!record) return false;
  ConnectionRecordPtr gone;
  Shard& shard = ShardOf(record->m_id);
  std::lock_guard guard(shard.lock);
  if (record->m_id != 0) {
    // Listed at most once, and then under its id.
    if (const auto it = shard.byId.find(record->m_id); it != shard.byId.end() && it->second.record == record) {
      gone = std::move(it->second.record);
      MarkGone(gone);
      shard.byId.erase(it);
    }
    return true;
  }
  const auto it = std::find_if(shard.unnumbered.begin(), shard.unnumbered.end(),
                               [&record](const Entry& entry) { return entry.record == record; });
  if (it != shard.unnumbered.end()) {
    gone = std::move(it->record);
    shard.unnumbered.erase(it);
  }
  return true;
}

void CConnectionList::RemoveAll() {
  for (Shard& shard : m_shards) {
    std::unordered_map<std::uint64_t, Entry> byId;
    std::vector<Entry> unnumbered;
    std::lock_guard guard(shard.lock);
    for (const auto& [id, entry] : shard.byId) MarkGone(entry.record);
    byId.swap(shard.byId);
    unnumbered.swap(shard.unnumbered);
  }
}

template <typename Visit>
void CConnectionList::ForEach(Visit visit) const {
  for (const Shard& shard : m_shards) {
    std::lock_guard guard(shard.lock);
    for (const auto& [id, entry] : shard.byId) visit(entry);
    for (const Entry& entry : shard.unnumbered) visit(entry);
  }
}

template <typename Drop>
void CConnectionList::EraseIf(Drop drop) {
  for (Shard& shard : m_shards) {
    std::vector<ConnectionRecordPtr> gone;
    std::lock_guard guard(shard.lock);
    for (auto it = shard.byId.begin(); it != shard.byId.end();) {
      if (drop(*it->second.record)) {
        MarkGone(it->second.record);
        gone.push_back(std::move(it->second.record));
        it = shard.byId.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(shard.unnumbered, [&](Entry& entry) {
      if (!drop(*entry.record)) return false;
      gone.push_back(std::move(entry.record));
      return true;
    });
  }
}

void CConnectionList::RemoveWhitelisted() {
  EraseIf([](const CConnectionRecord& entry) { return entry.m_action.load() == NetAction_Whitelist; });
}

void CConnectionList::TerminateBySid(std::wstring_view sid) {
  ForEach([sid](const Entry& entry) {
    if (entry.record->m_sid == sid) entry.record->m_action = NetAction_Terminate;
  });
}

void CConnectionList::TerminateByProcessId(std::uint64_t processId) {
  // 0 is no process but "unknown": it would end every connection whose
  // process the engine could not tell.
  if (processId == 0) return;
  ForEach([processId](const Entry& entry) {
    if (entry.record->m_processId == processId) entry.record->m_action = NetAction_Terminate;
  });
}

bool CConnectionList::SetActionById(std::uint64_t id, std::int32_t action) {
  if (id == 0) return false;
  Shard& shard = ShardOf(id);
  std::lock_guard guard(shard.lock);
  const auto it = shard.byId.find(id);
  if (it == shard.byId.end()) return false;
  it->second.record->m_action = action;
  return true;
}

std::size_t CConnectionList::Count() const {
  std::size_t count = 0;
  for (const Shard& shard : m_shards) {
    std::lock_guard guard(shard.lock);
    count += shard.byId.size() + shard.unnumbered.size();
  }
  return count;
}

std::vector<ConnectionRecordPtr> CConnectionList::Snapshot() const {
  std::vector<Entry> entries;
  ForEach([&entries](const Entry& entry) { entries.push_back(entry); });
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.added < b.added; });
  std::vector<ConnectionRecordPtr> records;
  records.reserve(entries.size());
  for (Entry& entry : entries) records.push_back(std::move(entry.record));
  return records;
}

}  // namespace core::service
