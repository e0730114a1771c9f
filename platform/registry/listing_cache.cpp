#include "platform/registry/listing_cache.h"

#include <utility>

namespace platform::registry {

std::shared_ptr<const KeyListing> ListingCache::Find(ListingKind kind, std::uint64_t& tag) const {
  std::lock_guard<std::mutex> lock(m_mu);
  const Slot& slot = m_slots[static_cast<int>(kind)];
  tag = slot.tag;
  return slot.listing;
}

void ListingCache::Put(ListingKind kind, std::uint64_t tag,
                       std::shared_ptr<const KeyListing> listing) {
  std::lock_guard<std::mutex> lock(m_mu);
  Slot& slot = m_slots[static_cast<int>(kind)];
  slot.listing = std::move(listing);
  slot.tag = tag;
}

void ListingCache::Clear() {
  std::lock_guard<std::mutex> lock(m_mu);
  for (Slot& slot : m_slots) slot = Slot{};
}

}  // namespace platform::registry
