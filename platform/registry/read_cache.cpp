#include "platform/registry/read_cache.h"

namespace platform::registry {
namespace {
// Bounds the memory a program that reads many different values can pin.
constexpr std::size_t kMaxEntries = 4096;
constexpr std::size_t kMaxCachedBytes = 64 * 1024;
}  // namespace

void ReadCache::Retag(std::uint64_t tag) {
  if (m_tagged && m_tag == tag) return;
  m_keys.clear();
  m_valueCount = 0;
  m_tag = tag;
  m_tagged = true;
}

bool ReadCache::FindKey(std::uint64_t tag, const std::wstring& path, KeyState& out) {
  std::lock_guard<std::mutex> lock(m_mu);
  Retag(tag);
  auto it = m_keys.find(path);
  if (it == m_keys.end()) return false;
  out = it->second.state;
  return true;
}

void ReadCache::PutKey(std::uint64_t tag, const std::wstring& path, const KeyState& state) {
  std::lock_guard<std::mutex> lock(m_mu);
  Retag(tag);
  if (m_keys.size() >= kMaxEntries) {
    m_keys.clear();
    m_valueCount = 0;
  }
  m_keys[path].state = state;
}

bool ReadCache::FindValue(std::uint64_t tag, const std::wstring& path, const std::wstring& name,
                          KeyState& key, ValueState& out) {
  std::lock_guard<std::mutex> lock(m_mu);
  Retag(tag);
  auto it = m_keys.find(path);
  if (it == m_keys.end()) return false;
  auto v = it->second.values.find(name);
  if (v == it->second.values.end()) return false;
  key = it->second.state;
  out = v->second;
  return true;
}

void ReadCache::PutValue(std::uint64_t tag, const std::wstring& path, const KeyState& key,
                         const std::wstring& name, ValueState state) {
  if (state.data.size() > kMaxCachedBytes) return;
  std::lock_guard<std::mutex> lock(m_mu);
  Retag(tag);
  if (m_keys.size() >= kMaxEntries || m_valueCount >= kMaxEntries) {
    m_keys.clear();
    m_valueCount = 0;
  }
  KeyEntry& entry = m_keys[path];
  entry.state = key;
  if (entry.values.insert_or_assign(name, std::move(state)).second) ++m_valueCount;
}

}  // namespace platform::registry
