#include "platform/registry/read_cache.h"

namespace platform::registry {
namespace {
// Bounds the memory a program that reads many different values can pin.
constexpr std::size_t kMaxEntries = 4096;
constexpr std::size_t kMaxCachedBytes = 64 * 1024;
}  // namespace

void ReadCache::Retag(std::uint64_t tag) {
  if (tagged_ && tag_ == tag) return;
  keys_.clear();
  valueCount_ = 0;
  tag_ = tag;
  tagged_ = true;
}

bool ReadCache::FindKey(std::uint64_t tag, const std::wstring& path, KeyState& out) {
  std::lock_guard<std::mutex> lock(mu_);
  Retag(tag);
  auto it = keys_.find(path);
  if (it == keys_.end()) return false;
  out = it->second.state;
  return true;
}

void ReadCache::PutKey(std::uint64_t tag, const std::wstring& path, const KeyState& state) {
  std::lock_guard<std::mutex> lock(mu_);
  Retag(tag);
  if (keys_.size() >= kMaxEntries) {
    keys_.clear();
    valueCount_ = 0;
  }
  keys_[path].state = state;
}

bool ReadCache::FindValue(std::uint64_t tag, const std::wstring& path, const std::wstring& name,
                          KeyState& key, ValueState& out) {
  std::lock_guard<std::mutex> lock(mu_);
  Retag(tag);
  auto it = keys_.find(path);
  if (it == keys_.end()) return false;
  auto v = it->second.values.find(name);
  if (v == it->second.values.end()) return false;
  key = it->second.state;
  out = v->second;
  return true;
}

void ReadCache::PutValue(std::uint64_t tag, const std::wstring& path, const KeyState& key,
                         const std::wstring& name, ValueState state) {
  if (state.data.size() > kMaxCachedBytes) return;
  std::lock_guard<std::mutex> lock(mu_);
  Retag(tag);
  if (keys_.size() >= kMaxEntries || valueCount_ >= kMaxEntries) {
    keys_.clear();
    valueCount_ = 0;
  }
  KeyEntry& entry = keys_[path];
  entry.state = key;
  if (entry.values.insert_or_assign(name, std::move(state)).second) ++valueCount_;
}

}  // namespace platform::registry
