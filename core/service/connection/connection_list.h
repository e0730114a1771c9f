// CConnectionList: the stream inspector's records of every user's live
// connections, keyed by the engine's connection id, listed oldest first.
//
// The records sit in shards by id, each with a lock of its own: every new
// connection adds a record and every closed one removes it, from every
// network thread, and a lookup per chunk does not grow with the number of
// open connections. Each record carries the number of its addition, by
// which Snapshot puts them oldest first. An operation holds one shard's
// lock at a time; one over every record (the sweeps, Snapshot) sees each
// shard as it is when it reaches it. The list holds one reference to each
// record; "freeing" a record drops that reference, and the record itself
// ends when the last holder (a callback in progress, the mail proxy) lets go.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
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
  ConnectionRecordPtr AddRecord(std::uint64_t id, std::wstring sid, std::wstring address, std::uint16_t port,
                                std::wstring app, std::uint64_t processId, bool isSSL, CFilter* filter);

  // The first record (oldest first) with that id; null for id 0 or none.
  // A thread that asked for the id before and whose answer is still listed
  // under it gets it without the shard's lock (each relay loop asks for its
  // own connections at every chunk).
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
  struct Entry {
    std::uint64_t added = 0;  // the number of its addition
    ConnectionRecordPtr record;
  };
  // Records with a nonzero id by id (AddRecord keeps ids unique); shard 0
  // also keeps the records of id 0, in the order they came.
  // A cache line each: neighbouring shards serve different relay loops,
  // which would otherwise take each other's line at every lookup.
  struct alignas(64) Shard {
    mutable std::mutex lock;
    std::unordered_map<std::uint64_t, Entry> byId;
    std::vector<Entry> unnumbered;
  };
  static constexpr std::size_t kShards = 16;
  Shard& ShardOf(std::uint64_t id) const { return m_shards[id % kShards]; }
  // Calls `visit(record)` for each record, one shard at a time, with that
  // shard's lock held.
  template <typename Visit>
  void ForEach(Visit visit) const;
  // Removes every record for which `drop` is true.
  template <typename Drop>
  void EraseIf(Drop drop);
  // Marks a record as listed here, or as gone (under its shard's lock).
  void MarkListed(CConnectionRecord& record) const { record.m_listedIn.store(this); }
  static void MarkGone(const ConnectionRecordPtr& record) {
    if (record) record->m_listedIn.store(nullptr);
  }

  std::atomic<std::uint64_t> m_added{0};
  mutable std::array<Shard, kShards> m_shards;
};

}  // namespace core::service
