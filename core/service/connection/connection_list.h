// CConnectionList: the stream inspector's records of every user's live
// connections, oldest first, keyed by the engine's connection id.
//
// Every operation holds the list's re-entrant lock for its whole run, so the
// engine's callback threads and the request pipe may call at once; FindById
// alone does not take it. A connection is found by its id through an index
// in shards, each with a lock of its own: a lookup per chunk does not grow
// with the number of open connections, and the network threads that look
// up their connections do not queue on one lock. The list
// holds one reference to each record; "freeing" a record drops that
// reference, and the record itself ends when the last holder (a callback in
// progress, the mail proxy) lets go.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/service/connection/connection_record.h"

namespace core::service {

class CConnectionList {
 public:
  CConnectionList() = default;
  ~CConnectionList() { RemoveAll(); }
  CConnectionList(const CConnectionList&) = delete;
  CConnectionList& operator=(const CConnectionList&) = delete;

  // A new record (CreateConnectionRecord), listed at the end after any
  // record with the same id was removed.
  ConnectionRecordPtr AddRecord(std::uint64_t id, std::wstring_view sid, std::wstring_view address,
                                std::uint16_t port, std::wstring_view app, std::uint64_t processId, bool isSSL,
                                CFilter* filter);

  // The first record (oldest first) with that id; null for id 0 or none.
  ConnectionRecordPtr FindById(std::uint64_t id) const;

  // Removes the first record with that id (every entry of it). False for id
  // 0, an empty list or no match.
  bool RemoveById(std::uint64_t id);
  // Removes every entry of the record and lets it go. False for a null
  // record; true otherwise, also when it was not listed.
  bool RemoveRecord(const ConnectionRecordPtr& record);
  void RemoveAll();
  // Removes every record whose action is NetAction_Whitelist.
  void RemoveWhitelisted();

  // NetAction_Terminate for every record whose SID equals `sid` exactly.
  void TerminateBySid(std::wstring_view sid);
  // NetAction_Terminate for every record of that process.
  void TerminateByProcessId(std::uint64_t processId);
  // Sets the action of the first record with that id. False for id 0 or no
  // match.
  bool SetActionById(std::uint64_t id, std::int32_t action);

  std::size_t Count() const;
  // The records as they are now, oldest first.
  std::vector<ConnectionRecordPtr> Snapshot() const;

 private:
  using Records = std::list<ConnectionRecordPtr>;

  // The index of records with a nonzero id. Changed with m_lock held and
  // the shard's lock too, read by FindById with the shard's lock alone: an
  // entry leaves its shard before its record leaves the list.
  struct IndexShard {
    mutable std::mutex lock;
    std::unordered_map<std::uint64_t, Records::iterator> byId;
  };
  static constexpr std::size_t kIndexShards = 16;
  IndexShard& ShardOf(std::uint64_t id) const { return m_index[id % kIndexShards]; }
  // Called with m_lock held.
  Records::iterator* FindLocked(std::uint64_t id);

  // Called with m_lock held: moves the entry out of the list (and the index)
  // into `gone`.
  void EraseLocked(Records::iterator entry, std::vector<ConnectionRecordPtr>& gone);
  // Called with m_lock held: removes every entry for which `drop` is true.
  template <typename Drop>
  void EraseIfLocked(Drop drop, std::vector<ConnectionRecordPtr>& gone);

  mutable std::recursive_mutex m_lock;
  Records m_records;  // oldest first
  // Records with a nonzero id by id; AddRecord keeps ids unique, so each
  // id has at most one entry in the list.
  mutable std::array<IndexShard, kIndexShards> m_index;
};

}  // namespace core::service
