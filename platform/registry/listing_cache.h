// What one handle has listed of its key, so that a walk by index
// (RegEnumKeyExW, RegEnumValueW from 0 up) reads the key once per walk
// instead of once per index.
//
// A listing is kept with the hive's generation tag it was read under
// (generation.h) and holds while no write has begun in the hive since: the
// order of a walk stays the same while nothing changes, and the first call
// after any write lists the key again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/registry/key_store.h"

namespace platform::registry {

struct KeyListing {
  std::vector<std::wstring> subKeys;  // filled in a listing of sub-keys
  std::vector<ValueHead> values;      // filled in a listing of values
  FILETIME lastWrite{};               // the key folder's change time
};

enum class ListingKind { kSubKeys = 0, kValues = 1 };

class ListingCache {
 public:
  ListingCache() = default;
  // A listing belongs to one handle: copies and moves start empty.
  ListingCache(const ListingCache&) {}
  ListingCache& operator=(const ListingCache&) {
    Clear();
    return *this;
  }

  // The listing kept for `kind`, and the tag it was read under; null when none.
  std::shared_ptr<const KeyListing> Find(ListingKind kind, std::uint64_t& tag) const;
  void Put(ListingKind kind, std::uint64_t tag, std::shared_ptr<const KeyListing> listing);
  void Clear();

 private:
  struct Slot {
    std::shared_ptr<const KeyListing> listing;
    std::uint64_t tag = 0;
  };
  mutable std::mutex m_mu;
  Slot m_slots[2];
};

}  // namespace platform::registry
