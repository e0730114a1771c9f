#include "client/requests/category_cache.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cwchar>
#include <stdexcept>
#include <thread>

#include "client/server/registry_access.h"
#include "common/text/compare.h"
#include "platform/filestore/file_store.h"
#include "platform/pipe/held_answers.h"
#include "platform/text/codec.h"

namespace client::requests {
namespace {

constexpr wchar_t kCachingKey[] = L"Software\\Brackwater\\Caching";
constexpr int kQueryAttempts = 5;

}  // namespace

CategoryCacheSettings ReadCategoryCacheSettings() {
  CategoryCacheSettings settings;
  settings.enabled = server::ReadRegDword(HKEY_LOCAL_MACHINE, kCachingKey, L"DisableCaching", 0) == 0;
  settings.limit = server::ReadRegDword(HKEY_LOCAL_MACHINE, kCachingKey, L"CacheLimit", 1000);
  settings.expire = server::ReadRegDword(HKEY_LOCAL_MACHINE, kCachingKey, L"CacheExpire", 7200);
  return settings;
}

UrlCategoryCache::UrlCategoryCache(CategoryCacheSettings settings, Clock clock)
    : m_settings(settings), m_clock(std::move(clock)) {
  if (Enabled()) m_slots.reserve(m_settings.limit);
}

std::uint32_t UrlCategoryCache::Hash(std::wstring_view key) {
  std::uint32_t hash = 0;
  const std::size_t blocks = (key.size() + 7) / 8;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 8; ++j) {
      const std::size_t at = i * 8 + j;
      const std::uint32_t c = at < key.size() ? static_cast<std::uint32_t>(key[at]) : static_cast<std::uint32_t>(L'a');
      v = c + v * 14159u;
    }
    hash += (v << (i % 32)) ^ 0x10BBu;
  }
  return hash;
}

std::int64_t UrlCategoryCache::Now() const {
  if (m_clock) return m_clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::size_t UrlCategoryCache::FindSlot(std::uint32_t hash) const {
  const auto it = std::lower_bound(m_slots.begin(), m_slots.end(), hash,
                                   [](const Slot& slot, std::uint32_t h) { return slot.hash < h; });
  return static_cast<std::size_t>(it - m_slots.begin());
}

bool UrlCategoryCache::Lookup(std::wstring_view key, std::uint64_t& mask) {
  std::lock_guard lock(m_lock);
  if (!Enabled()) return false;
  const std::uint32_t hash = Hash(key);
  const std::size_t at = FindSlot(hash);
  if (at == m_slots.size() || m_slots[at].hash != hash) return false;
  std::vector<Entry>& slot = m_slots[at].entries;
  const auto entry = std::find_if(slot.begin(), slot.end(), [&](const Entry& e) { return e.key == key; });
  if (entry == slot.end()) return false;
  const std::int64_t now = Now();
  if (entry->used < now - static_cast<std::int64_t>(m_settings.expire)) {
    slot.erase(entry);
    if (slot.empty()) SweepLocked();
    return false;
  }
  entry->used = now;
  mask = entry->mask;
  return true;
}

void UrlCategoryCache::Add(const std::wstring& key, std::uint64_t mask) {
  std::lock_guard lock(m_lock);
  if (!Enabled()) return;
  if (m_slots.size() >= m_settings.limit) SweepLocked();
  const std::int64_t now = Now();
  const std::uint32_t hash = Hash(key);
  const std::size_t at = FindSlot(hash);
  if (at < m_slots.size() && m_slots[at].hash == hash) {
    std::vector<Entry>& slot = m_slots[at].entries;
    const auto entry = std::find_if(slot.begin(), slot.end(), [&](const Entry& e) { return e.key == key; });
    if (entry != slot.end()) {
      entry->used = now;
    } else {
      slot.insert(slot.begin() + 1, Entry{hash, key, mask, now});
    }
    return;
  }
  Slot slot{hash, {Entry{hash, key, mask, now}}};
  if (m_slots.size() < m_settings.limit) {
    m_slots.insert(m_slots.begin() + static_cast<std::ptrdiff_t>(at), std::move(slot));
  } else {
    // Still full: the new entry displaces the slot at its place.
    m_slots[std::min(at, m_slots.size() - 1)] = std::move(slot);
  }
}

void UrlCategoryCache::SweepLocked() {
  const std::int64_t oldest = Now() - static_cast<std::int64_t>(m_settings.expire);
  std::erase_if(m_slots, [&](const Slot& slot) {
    return slot.entries.empty() || slot.entries.front().used <= oldest;
  });
}

void UrlCategoryCache::Sweep() {
  std::lock_guard lock(m_lock);
  if (Enabled()) SweepLocked();
}

void UrlCategoryCache::Clear() {
  std::lock_guard lock(m_lock);
  m_slots.clear();
}

std::size_t UrlCategoryCache::SlotCount() const {
  std::lock_guard lock(m_lock);
  return m_slots.size();
}

UrlCategoryCache& GetUrlCategoryCache() {
  static UrlCategoryCache cache(ReadCategoryCacheSettings());
  return cache;
}

namespace {

// How much of `url` its categorisation asks about: all of it, or its folder
// for an image, script or style sheet without a query.
std::size_t NormalizedLength(std::wstring_view url) {
  if (url.find(L'?') != std::wstring_view::npos) return url.size();
  const std::size_t dot = url.rfind(L'.');
  if (dot == std::wstring_view::npos) return url.size();
  const std::wstring_view suffix = url.substr(dot + 1);
  static constexpr std::wstring_view kKinds[] = {L"jpg", L"jpeg", L"gif", L"png", L"js", L"css"};
  for (std::wstring_view kind : kKinds) {
    if (common::text::EqualsNoCase(suffix, kind)) {
      const std::size_t slash = url.rfind(L'/');
      return slash == std::wstring_view::npos ? url.size() : slash;
    }
  }
  return url.size();
}

}  // namespace

void NormalizeUrlForCategorization(std::wstring& url) { url.resize(NormalizedLength(url)); }

std::optional<std::uint64_t> ReadCategoryMask(std::wstring_view reply) {
  const auto space = [](wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); };
  while (!reply.empty() && space(reply.front())) reply.remove_prefix(1);
  while (!reply.empty() && space(reply.back())) reply.remove_suffix(1);
  bool negative = false;
  if (!reply.empty() && (reply.front() == L'-' || reply.front() == L'+')) {
    negative = reply.front() == L'-';
    reply.remove_prefix(1);
  }
  // Leading zeros say nothing: "007" is 7.
  while (reply.size() > 1 && reply.front() == L'0') reply.remove_prefix(1);
  if (reply.empty() || reply.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t c : reply) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  // The mask is a signed 64-bit number on the wire: -1 is every category.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (value > limit) return std::nullopt;
  return negative ? ~value + 1 : value;
}

namespace {

// The cache key and the text asked of the server for `url`: an image, script
// or style sheet without a query goes by its folder, and the key leaves out
// the first seven characters. Views into the record: a hit copies nothing.
struct CategoryKey {
  std::wstring_view text;
  std::wstring_view key;
};

CategoryKey KeyOf(const usagelog::CUrlRecord& url) {
  const std::wstring_view normalized = std::wstring_view(url.raw).substr(0, NormalizedLength(url.raw));
  return {normalized, normalized.size() > 7 ? normalized.substr(7) : std::wstring_view()};
}

}  // namespace

bool LookUpCachedCategory(const usagelog::CUrlRecord& url, std::uint64_t& mask, UrlCategoryCache& cache) {
  return cache.Lookup(KeyOf(url).key, mask);
}

bool CategorizeURL(const usagelog::CUrlRecord& url, std::uint64_t& mask, const CategorizeContext& context) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = context.deadline.value_or(Clock::now() + kCategorizeBudget);
  if (context.ensureLoggedIn && !context.ensureLoggedIn()) return false;
  const CategoryKey found = KeyOf(url);
  if (context.cache.Lookup(found.key, mask)) return true;
  const std::wstring text(found.text);
  const std::wstring key(found.key);
  // The server is asked: an answer held for this question's does not wait.
  platform::pipe::SendHeldAnswers();

  if (!context.comms.Connect(deadline)) {
    if (context.waitBeforeRetry) {
      context.waitBeforeRetry();
    } else {
      std::this_thread::sleep_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(1000)));
    }
    if (!context.comms.Connect(deadline)) return false;
  }
  for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
    std::wstring reply;
    // An empty or non-numeric answer is a broken exchange (an answer to
    // another question, an error text), never "no category": it is neither
    // believed nor cached, and its connection goes.
    if (context.comms.Query(text, reply, deadline)) {
      if (const std::optional<std::uint64_t> answer = ReadCategoryMask(reply)) {
        mask = *answer;
        context.cache.Add(key, mask);
        return true;
      }
    }
    context.comms.Drop();
    if (Clock::now() >= deadline || !context.comms.Connect(deadline)) return false;
  }
  return false;
}

std::string UrlCategoryCache::DumpText() const {
  std::lock_guard lock(m_lock);
  std::string out = "Lookward cache dump\nCache size: " + std::to_string(m_slots.size()) +
                    "\nBuffer size: " + std::to_string(m_settings.limit) + "\n";
  for (std::size_t i = 0; i < m_slots.size(); ++i) {
    for (std::size_t j = 0; j < m_slots[i].entries.size(); ++j) {
      const Entry& e = m_slots[i].entries[j];
      const std::time_t used = static_cast<std::time_t>(e.used);
      std::tm local{};
      localtime_r(&used, &local);
      char when[32] = {};
      std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
      out += "Entry " + std::to_string(i) + " - Subentry " + std::to_string(j) + " - TS: " + when +
             " - Hash: " + std::to_string(e.hash) + " - CM: " + std::to_string(static_cast<std::int64_t>(e.mask)) +
             " - URL: " + platform::text::WideToUtf8(e.key) + "\n";
    }
  }
  out += "End cache dump.";
  return out;
}

bool UrlCategoryCache::Dump(const std::filesystem::path& folder) const {
  return platform::filestore::ReplaceFileInFolder(folder, "lwcache.txt", DumpText());
}

}  // namespace client::requests
