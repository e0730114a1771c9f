// The categories of pages already asked about: a process-wide cache from a
// URL key to its 64-bit category mask, with a slot limit and an expiry that
// each use renews. CategorizeURL asks the cache first and the
// categorisation server (through CategorizationComms) only on a miss.
//
// Threads: the request threads and the usage-logging thread use the cache
// and the server together; every operation holds the cache's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/usagelog/url_record.h"

namespace client::requests {

struct CategoryCacheSettings {
  bool enabled = true;
  std::uint32_t limit = 1000;   // slots; 0 switches the cache off
  std::uint32_t expire = 7200;  // seconds an unused entry stays valid
};

// "DisableCaching", "CacheLimit" and "CacheExpire" of the Caching key.
CategoryCacheSettings ReadCategoryCacheSettings();

class UrlCategoryCache {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since 1970
  explicit UrlCategoryCache(CategoryCacheSettings settings, Clock clock = {});

  static std::uint32_t Hash(std::wstring_view key);

  bool Lookup(std::wstring_view key, std::uint64_t& mask);
  // A key already cached keeps its mask; only its time is renewed.
  void Add(const std::wstring& key, std::uint64_t mask);
  void Sweep();
  void Clear();
  std::size_t SlotCount() const;
  // The cache as text: the header with the slots in use and the slots
  // allocated, one line per entry (its slot and place in the chain, last
  // use as local time, hash, mask and key), and the end line.
  std::string DumpText() const;
  // Writes DumpText to "lwcache.txt" in `folder` (the data folder), never
  // through a link; false when it cannot be written.
  bool Dump(const std::filesystem::path& folder) const;

 private:
  struct Entry {
    std::uint32_t hash;
    std::wstring key;
    std::uint64_t mask;
    std::int64_t used;
  };
  // One hash and its chain; the first entry leads. The hash sits beside the
  // chain so that the binary search reads no entry.
  struct Slot {
    std::uint32_t hash;
    std::vector<Entry> entries;
  };

  std::int64_t Now() const;
  std::size_t FindSlot(std::uint32_t hash) const;  // lower bound by hash
  void SweepLocked();
  bool Enabled() const { return m_settings.enabled && m_settings.limit > 0; }

  mutable std::mutex m_lock;
  CategoryCacheSettings m_settings;
  Clock m_clock;
  std::vector<Slot> m_slots;  // ascending by the hash of their first entry
};

// The process-wide cache, built on first use from the registry settings.
UrlCategoryCache& GetUrlCategoryCache();

// An image, script or style sheet without a query is categorised by its
// folder.
void NormalizeUrlForCategorization(std::wstring& url);

// The road to the categorisation server. Every call gives up at its
// deadline.
class CategorizationComms {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~CategorizationComms() = default;
  // A connected, logged-in connection; false when none can be had.
  virtual bool Connect(Deadline deadline) = 0;
  // The server's reply to a query; false when the exchange failed (a
  // closed connection or an empty answer counts as failed).
  virtual bool Query(const std::wstring& url, std::wstring& reply, Deadline deadline) = 0;
  // Drops the connection after a failed query, so that nothing of that
  // exchange is read later.
  virtual void Drop() = 0;
};

// The longest a page's categorisation may take, connecting and retries
// included: well inside the 15 seconds the core waits for its answer.
inline constexpr std::chrono::milliseconds kCategorizeBudget{9000};

struct CategorizeContext {
  UrlCategoryCache& cache;
  CategorizationComms& comms;
  // True when a user is logged in (a login may be started for it).
  std::function<bool()> ensureLoggedIn;
  // Waits before the one retry of a connection; default: 1000 ms (cut
  // short by the deadline).
  std::function<void()> waitBeforeRetry;
  // When the whole categorisation gives up; none: kCategorizeBudget from
  // the call.
  std::optional<CategorizationComms::Deadline> deadline;
};

// The category mask of a server's answer: a signed decimal 64-bit number and
// nothing else (white space around it aside). Anything else is no answer of
// a categorisation: none.
std::optional<std::uint64_t> ReadCategoryMask(std::wstring_view reply);

// The page's category mask, from the cache or the server; false when none
// could be had (no user, no server, five failed queries, the deadline). An
// answer that is no mask counts as a failed query: it is neither believed
// nor cached, and the connection it came on is dropped.
bool CategorizeURL(const usagelog::CUrlRecord& url, std::uint64_t& mask, const CategorizeContext& context);
// The cache alone: true with the mask when the page's key is cached. Never
// asks the server and never starts a login.
bool LookUpCachedCategory(const usagelog::CUrlRecord& url, std::uint64_t& mask, UrlCategoryCache& cache);

}  // namespace client::requests
